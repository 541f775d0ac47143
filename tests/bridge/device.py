"""An independent companion device for the bridge tests. Reads one JSON command per line
on standard input and writes one JSON event per line on standard output:
  {"cmd":"pair","link":L}      pairs through the relay; {"event":"paired"} when confirmed
  {"cmd":"send","text":T}      seals T as the next message; {"cmd":"send","text":T,"seq":N} repeats
  {"cmd":"raw","frame":F}      sends a frame as it is
  {"cmd":"state"}              {"event":"state",...} with the counters
Events: {"event":"data","seq":N,"text":T} for each message that opens (acked in order),
{"event":"ack","seq":N} for the workbench's acks, {"event":"connected"} after each welcome.
It reconnects on its own when the relay goes away."""
import argparse
import asyncio
import json
import os
import ssl
import sys

import nacl.signing
import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import companion_protocol as proto  # noqa: E402


def emit(**kw):
    print(json.dumps(kw), flush=True)


class Device:
    def __init__(self, url, ca, token):
        self.url = url
        self.token = token
        self.ctx = ssl.create_default_context(cafile=ca)
        self.sign = nacl.signing.SigningKey.generate()
        self.dh_secret = os.urandom(32)
        self.id = proto.b64url(bytes(self.sign.verify_key))
        self.pc_id = None
        self.key = None
        self.binding = None
        self.bootstrap = None
        self.send_seq = 0
        self.watermark = 0
        self.ws = None
        self.outbox = {}  # seq -> frame text, until acked

    def subscriptions(self):
        return [self.binding] if self.binding else []

    async def connect_loop(self):
        while True:
            try:
                async with websockets.connect(self.url, ssl=self.ctx, ping_interval=None, max_size=64 << 20) as ws:
                    ch = json.loads(await ws.recv())
                    nonce = proto.unb64(ch["c"]["nonce"])
                    subs = self.subscriptions()
                    sig = self.sign.sign(proto.hello_message(nonce, self.id, subs)).signature
                    await ws.send(json.dumps({"t": "hello", "c": {
                        "token": self.token, "device_id": self.id, "sign_pub": proto.b64(bytes(self.sign.verify_key)),
                        "subscriptions": subs, "sig": proto.b64(sig)}}))
                    self.ws = ws
                    for seq in sorted(self.outbox):
                        await ws.send(self.outbox[seq])
                    async for text in ws:
                        await self.on_frame(json.loads(text))
            except Exception:  # noqa: BLE001 - the relay went away: try again
                pass
            self.ws = None
            await asyncio.sleep(0.2)

    async def send_frame(self, frame):
        await self.send_text(json.dumps(frame))

    async def send_text(self, text):
        # The relay may have gone before the connect loop noticed: what is kept in the
        # outbox goes out again after the next welcome.
        if self.ws:
            try:
                await self.ws.send(text)
            except websockets.exceptions.ConnectionClosed:
                pass

    async def on_frame(self, frame):
        t = frame.get("t")
        if t == "welcome":
            emit(event="connected")
            return
        if t != "msg":
            return
        env = frame["c"]
        if env["kind"] == "ack":
            for s in [s for s in self.outbox if s <= env["seq"]]:
                del self.outbox[s]
            emit(event="ack", seq=env["seq"])
            return
        if env["kind"] != "data" or not self.key:
            return
        ad = proto.aad(env["v"], env["kind"], env["binding_id"], env["from"], env["to"], env["seq"])
        try:
            text = proto.open_sealed(self.key, ad, proto.unb64(env["payload"])).decode()
        except Exception:  # noqa: BLE001 - does not open: dropped, not acked
            emit(event="unopened", seq=env["seq"])
            return
        if env["seq"] == 0:
            if json.loads(text) == {"t": "paired"}:
                emit(event="paired", binding=self.binding, device=self.id)
            return
        if env["seq"] == self.watermark + 1:
            self.watermark = env["seq"]
            emit(event="data", seq=env["seq"], text=text)
        else:
            emit(event="repeat", seq=env["seq"], text=text)
        await self.send_frame({"t": "msg", "c": {"v": 2, "kind": "ack", "binding_id": self.binding, "from": self.id,
                                                 "to": self.pc_id, "seq": self.watermark, "payload": ""}})

    async def command(self, cmd):
        c = cmd["cmd"]
        if c == "pair":
            p = proto.parse_link(cmd["link"])
            pc_dh = proto.unb64(p["pc_dh_pub"])
            self.pc_id = p["pc_device_id"]
            self.key = proto.session_key(self.dh_secret, pc_dh)
            self.binding = proto.binding_id(self.key)
            self.bootstrap = proto.bootstrap_binding(cmd.get("code", p["code"]), pc_dh)
            req = {"app_device_id": self.id, "code": cmd.get("code", p["code"]),
                   "app_sign_pub": proto.b64(bytes(self.sign.verify_key)),
                   "app_dh_pub": proto.b64(proto.dh_public(self.dh_secret))}
            if self.ws:
                await self.send_frame({"t": "subscribe", "c": {"binding_id": self.binding}})
            frame = {"t": "msg", "c": {"v": 2, "kind": "pair", "binding_id": self.bootstrap, "from": self.id,
                                       "to": self.pc_id, "seq": 0, "payload": proto.b64(json.dumps(req).encode())}}
            await self.send_frame(frame)
        elif c == "send":
            seq = cmd.get("seq")
            if seq is None:
                self.send_seq += 1
                seq = self.send_seq
            ad = proto.aad(2, "data", self.binding, self.id, self.pc_id, seq)
            frame = {"t": "msg", "c": {"v": 2, "kind": "data", "binding_id": self.binding, "from": self.id,
                                       "to": self.pc_id, "seq": seq,
                                       "payload": proto.b64(proto.seal(self.key, ad, cmd["text"].encode()))}}
            text = json.dumps(frame)
            self.outbox[seq] = text
            await self.send_text(text)
        elif c == "raw":
            await self.send_frame(cmd["frame"])
        elif c == "state":
            emit(event="state", id=self.id, binding=self.binding, watermark=self.watermark, send_seq=self.send_seq)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--token", default="")
    a = ap.parse_args()
    dev = Device(a.url, a.ca, a.token)
    asyncio.get_running_loop().create_task(dev.connect_loop())
    reader = asyncio.StreamReader()
    await asyncio.get_running_loop().connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        if line.strip():
            await dev.command(json.loads(line))


if __name__ == "__main__":
    asyncio.run(main())
