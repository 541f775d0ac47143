"""The companion protocol as an independent device implements it: PyNaCl for X25519,
Ed25519 and XChaCha20-Poly1305, the cryptography package for HKDF, zstandard for the
payload compression. Shares no code with the workbench; only the byte layouts."""
import base64
import binascii
import json
import struct

import nacl.bindings as sodium
import nacl.signing
import zstandard
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SESSION_LABEL = b"tw-bridge-session-key-1"
RELAY_BINDING_LABEL = b"tw-relay-binding"
PAIR_BOOTSTRAP_LABEL = b"tw-pair-bootstrap"
KINDS = {"pair": 0, "data": 1, "ack": 2, "ping": 3, "pong": 4}


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def unb64(text: str) -> bytes:
    return base64.b64decode(text.encode(), validate=True)


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def unb64url(text: str) -> bytes:
    if "=" in text:
        raise ValueError("padding")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def hkdf(ikm: bytes, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(ikm)


def dh_public(secret: bytes) -> bytes:
    return sodium.crypto_scalarmult_base(secret)


def session_key(own_secret: bytes, peer_public: bytes) -> bytes:
    return hkdf(sodium.crypto_scalarmult(own_secret, peer_public), SESSION_LABEL)


def binding_id(key: bytes) -> str:
    return b64url(hkdf(key, RELAY_BINDING_LABEL))


def bootstrap_binding(code: str, pc_dh_pub: bytes) -> str:
    c = code.encode()
    return b64url(hkdf(struct.pack("<I", len(c)) + c + pc_dh_pub, PAIR_BOOTSTRAP_LABEL))


def aad(v: int, kind: str, binding: str, frm: str, to: str, seq: int) -> bytes:
    out = bytes([v, KINDS[kind]])
    for s in (binding, frm, to):
        b = s.encode()
        out += struct.pack("<I", len(b)) + b
    return out + struct.pack("<Q", seq)


def hello_message(nonce: bytes, identity: str, subs) -> bytes:
    i = identity.encode()
    out = nonce + struct.pack("<I", len(i)) + i + struct.pack("<I", len(subs))
    for s in subs:
        b = s.encode()
        out += struct.pack("<I", len(b)) + b
    return out


def seal(key: bytes, ad: bytes, plain: bytes) -> bytes:
    packed = zstandard.ZstdCompressor(level=3).compress(plain)
    nonce = sodium.randombytes(24)
    return nonce + sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(packed, ad, nonce, key)


def open_sealed(key: bytes, ad: bytes, sealed: bytes) -> bytes:
    if len(sealed) < 40:
        raise ValueError("TooShort")
    packed = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed[24:], ad, sealed[:24], key)
    return zstandard.ZstdDecompressor().decompressobj().decompress(packed)


def parse_link(link: str) -> dict:
    prefix = "tarnwheel://pair?d="
    if not link.startswith(prefix):
        raise ValueError("not a pairing link")
    return json.loads(unb64url(link[len(prefix):]))


def verify_hello(nonce: bytes, hello: dict) -> bool:
    msg = hello_message(nonce, hello["device_id"], hello["subscriptions"])
    try:
        nacl.signing.VerifyKey(unb64(hello["sign_pub"])).verify(msg, unb64(hello["sig"]))
    except Exception:
        return False
    return b64url(unb64(hello["sign_pub"])) == hello["device_id"]


def vector(op: dict) -> dict:
    """One operation for the workbench's own tests, hex in and hex out."""
    h = binascii.unhexlify
    x = lambda b: binascii.hexlify(b).decode()
    kind = op["op"]
    if kind == "seal":
        return {"sealed": x(seal(h(op["key"]), h(op["aad"]), h(op["plain"])))}
    if kind == "open":
        try:
            return {"plain": x(open_sealed(h(op["key"]), h(op["aad"]), h(op["sealed"])))}
        except Exception as e:  # noqa: BLE001 - the test wants to know it failed
            return {"error": type(e).__name__}
    if kind == "session":
        key = session_key(h(op["secret"]), h(op["peer"]))
        return {"key": x(key), "binding": binding_id(key), "public": x(dh_public(h(op["secret"])))}
    if kind == "bootstrap":
        return {"binding": bootstrap_binding(op["code"], h(op["pub"]))}
    if kind == "link":
        return {"payload": parse_link(op["link"])}
    if kind == "aad":
        return {"aad": x(aad(op["v"], op["kind"], op["binding"], op["from"], op["to"], op["seq"]))}
    raise ValueError(kind)


if __name__ == "__main__":
    import sys
    for line in sys.stdin:
        if line.strip():
            print(json.dumps(vector(json.loads(line))), flush=True)
