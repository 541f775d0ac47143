#include "protocol/protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace tw::protocol {
namespace {

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes unhex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Key32 key32(std::string_view h) {
  Bytes b = unhex(h);
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

SessionKey session(uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return SessionKey(std::span<const uint8_t, 32>(k));
}

Bytes sealed_or_die(const SealResult& r) {
  EXPECT_TRUE(std::holds_alternative<Bytes>(r)) << crypto_error_name(std::get<CryptoError>(r));
  return std::holds_alternative<Bytes>(r) ? std::get<Bytes>(r) : Bytes{};
}

std::optional<CryptoError> error_of(const SealResult& r) {
  if (auto* e = std::get_if<CryptoError>(&r)) return *e;
  return std::nullopt;
}

TEST(Layouts, AadAndHelloMatchTheirByteVectors) {
  EXPECT_EQ(hex(envelope_aad(2, 1, "ab", "c", "de", 5)),
            "020102000000616201000000630200000064650500000000000000");
  EXPECT_EQ(envelope_aad(2, 1, "ab", "c", "de", 5).size(), 27u);
  EXPECT_EQ(hex(envelope_aad(7, 3, "", "", "", 0x0102030405060708ull)),
            "0703" "00000000" "00000000" "00000000" "0807060504030201");

  std::vector<std::string> subs{"b1", "b22"};
  Bytes msg = hello_sign_message(as_bytes("xyz"), "id", subs);
  EXPECT_EQ(hex(msg), "78797a0200000069640200000002000000623103000000623232");
  EXPECT_EQ(msg.size(), 26u);
  EXPECT_EQ(hex(hello_sign_message({}, "id", {})), "020000006964" "00000000");
}

TEST(Hkdf, Rfc5869Vectors) {
  Bytes ikm(22, 0x0b);
  // Test case 1: salt and info given.
  EXPECT_EQ(hex(hkdf_sha256(unhex("000102030405060708090a0b0c"), ikm, unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt, no info (the form every derivation here uses).
  EXPECT_EQ(hex(hkdf_sha256({}, ikm, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // Test case 2: inputs longer than a hash block (the salt is hashed down to key HMAC) and
  // an output of several blocks, the last one cut short.
  auto run = [](uint8_t first) {
    Bytes b(80);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
  };
  EXPECT_EQ(hex(hkdf_sha256(run(0x60), run(0x00), run(0xb0), 82)),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
            "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
            "cc30c58179ec3e87c14c01d5c1f3434f1d87");
  // RFC 5869 allows at most 255 blocks.
  EXPECT_EQ(hkdf_sha256({}, ikm, {}, 255 * 32).size(), 255u * 32);
  EXPECT_THROW(hkdf_sha256({}, ikm, {}, 255 * 32 + 1), std::runtime_error);
}

TEST(Keys, Rfc8032SignaturesFromSeed) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    Key32 seed = key32(c.seed);
    SigningKey k = signing_key_from_seed(seed);
    EXPECT_EQ(hex(k.public_key), c.pub);
    EXPECT_EQ(hex(sign_hello(k, unhex(c.msg))), c.sig);
    EXPECT_EQ(encode_key_b64url(k.public_key), b64url_encode(k.public_key));
    EXPECT_EQ(encode_key_b64url(k.public_key).size(), 43u);
  }
  SigningKey a = generate_signing_key(), b = generate_signing_key();
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(signing_key_from_seed(a.seed.span()).public_key, a.public_key);
}

TEST(Keys, X25519AgreesBothWaysAndRefusesLowOrderKeys) {
  // RFC 7748 section 6.1.
  Key32 alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  DhKeypair a = dh_keypair_from_secret(alice), b = dh_keypair_from_secret(bob);
  EXPECT_EQ(hex(a.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(b.public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(hex(a.secret.span()), hex(alice)) << "the secret is kept as given, not clamped";
  auto ka = derive_session_key(a.secret, b.public_key);
  auto kb = derive_session_key(b.secret, a.public_key);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(hex(ka->span()), hex(kb->span()));
  // The session key is HKDF over the RFC's shared secret.
  Bytes expected = hkdf_sha256({}, unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"),
                               as_bytes(kSessionLabel), 32);
  EXPECT_EQ(hex(ka->span()), hex(expected));

  // Small-order points give an all-zero shared secret, the same for every peer.
  for (const char* low : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    SCOPED_TRACE(low);
    EXPECT_FALSE(derive_session_key(a.secret, key32(low)));
  }
}

TEST(Derivations, IdentifiersAreUrlSafeAndUnpadded) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    DhKeypair pc = generate_dh_keypair();
    auto k = derive_session_key(pc.secret, generate_dh_keypair().public_key);
    ASSERT_TRUE(k);
    for (const std::string& id : {derive_binding_id(*k), derive_pair_bootstrap_binding("abcDEF+/0123", pc.public_key)}) {
      EXPECT_EQ(id.size(), 43u);
      EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << id;
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), 40u);
  // The bootstrap input is len32 | code | key: another code length is another binding.
  Key32 pub{};
  EXPECT_NE(derive_pair_bootstrap_binding("ab", pub), derive_pair_bootstrap_binding("abc", pub));
}

TEST(Base64, StrictInBothVariants) {
  struct Case {
    const char* text;
    bool std_ok;
    bool url_ok;
  } cases[] = {
      {"AAAA", true, true}, {"AAA", false, true},   {"AAA=", true, false}, {"AB==", false, false},
      {"AA==", true, false}, {"a-_b", false, true}, {"a+/b", true, false}, {"", true, true},
      {"AAAA ", false, false}, {"AA=A", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(b64_decode(c.text).has_value(), c.std_ok);
    EXPECT_EQ(b64url_decode(c.text).has_value(), c.url_ok);
  }
  EXPECT_EQ(*b64_decode("AAAA"), Bytes(3, 0));
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(*b64_decode(b64_encode(all)), all);
  EXPECT_EQ(*b64url_decode(b64url_encode(all)), all);
}

TEST(Pairing, LinkCarriesThePayloadInOrder) {
  PairingPayload p;
  p.pc_sign_pub = generate_signing_key().public_key;
  p.pc_dh_pub = generate_dh_keypair().public_key;
  p.pc_device_id = encode_key_b64url(p.pc_sign_pub);
  p.code = "ab+/cdEFgh12";
  std::string link = pairing_link(p);
  ASSERT_EQ(link.rfind("tarnwheel://pair?d=", 0), 0u);
  auto raw = b64url_decode(link.substr(19));
  ASSERT_TRUE(raw);
  std::string text(raw->begin(), raw->end());
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "pc_sign_pub", "pc_dh_pub", "pc_device_id", "code"}));
  EXPECT_EQ(j["v"], 1);
  for (const char* k : {"pc_sign_pub", "pc_dh_pub"}) {
    std::string s = j[k];
    EXPECT_EQ(s.size(), 44u);
    EXPECT_EQ(s.back(), '=');
  }
  EXPECT_EQ(j["code"], p.code);
}

TEST(Seal, RoundTripsAndRefusesEveryTampering) {
  SessionKey key = session(7);
  Bytes aad = envelope_aad(2, 1, "bind", "pc", "dev", 9);
  std::string text = R"({"m":"reply","x":"hello hello hello hello"})";
  Bytes a = sealed_or_die(seal_payload(key, aad, as_bytes(text)));
  Bytes b = sealed_or_die(seal_payload(key, aad, as_bytes(text)));
  EXPECT_NE(a, b) << "a fresh nonce each time";
  for (const Bytes& s : {a, b}) {
    auto r = open_payload(key, aad, s);
    ASSERT_TRUE(std::holds_alternative<Bytes>(r));
    EXPECT_EQ(std::string(std::get<Bytes>(r).begin(), std::get<Bytes>(r).end()), text);
  }
  // The compressed body is a standard zstd frame.
  EXPECT_GE(a.size(), kMinSealed);

  struct Case {
    const char* name;
    Bytes aad;
    Bytes sealed;
    SessionKey key;
    CryptoError want;
  };
  Bytes flipped = a;
  flipped[30] ^= 1;
  Bytes tag = a;
  tag.back() ^= 0x80;
  std::vector<Case> cases = {
      {"39 bytes", aad, Bytes(39, 0), key, CryptoError::kTooShort},
      {"40 bytes, wrong tag", aad, Bytes(40, 0), key, CryptoError::kDecrypt},
      {"other seq", envelope_aad(2, 1, "bind", "pc", "dev", 10), a, key, CryptoError::kDecrypt},
      {"other kind", envelope_aad(2, 2, "bind", "pc", "dev", 9), a, key, CryptoError::kDecrypt},
      {"other binding", envelope_aad(2, 1, "bint", "pc", "dev", 9), a, key, CryptoError::kDecrypt},
      {"other to", envelope_aad(2, 1, "bind", "pc", "dew", 9), a, key, CryptoError::kDecrypt},
      {"changed byte", aad, flipped, key, CryptoError::kDecrypt},
      {"changed tag", aad, tag, key, CryptoError::kDecrypt},
      {"other key", aad, a, session(8), CryptoError::kDecrypt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(open_payload(c.key, c.aad, c.sealed)), c.want);
  }
}

// Seals bytes that are not zstd (or are too big) exactly as seal_payload would, bypassing
// its compressor, to reach the opening's decompression refusals.
Bytes seal_raw(const SessionKey& key, const Bytes& aad, const Bytes& body);

TEST(Seal, DecompressionFailuresAndTheSizeCap) {
  SessionKey key = session(3);
  Bytes aad = envelope_aad(2, 1, "b", "f", "t", 1);
  EXPECT_EQ(error_of(open_payload(key, aad, seal_raw(key, aad, Bytes{1, 2, 3, 4, 5}))), CryptoError::kDecompress);
  EXPECT_EQ(error_of(open_payload(key, aad, seal_raw(key, aad, Bytes{}))), CryptoError::kDecompress)
      << "40 bytes that open but hold no frame";

  // A frame cut short.
  std::string text(1000, 'q');
  Bytes frame(ZSTD_compressBound(text.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3));
  Bytes cut(frame.begin(), frame.end() - 3);
  EXPECT_EQ(error_of(open_payload(key, aad, seal_raw(key, aad, cut))), CryptoError::kDecompress);

  // Two frames back to back are read to the end.
  Bytes two = frame;
  two.insert(two.end(), frame.begin(), frame.end());
  auto r = open_payload(key, aad, seal_raw(key, aad, two));
  ASSERT_TRUE(std::holds_alternative<Bytes>(r));
  EXPECT_EQ(std::get<Bytes>(r).size(), 2000u);

  // A small payload that would expand past 16 MiB is refused; exactly 16 MiB opens.
  for (size_t n : {kMaxPlaintext, kMaxPlaintext + 1}) {
    SCOPED_TRACE(n);
    std::string big(n, '\0');
    Bytes packed(ZSTD_compressBound(n));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), big.data(), big.size(), 3));
    EXPECT_LT(packed.size(), 4096u);
    auto out = open_payload(key, aad, seal_raw(key, aad, packed));
    if (n == kMaxPlaintext) {
      ASSERT_TRUE(std::holds_alternative<Bytes>(out));
      EXPECT_EQ(std::get<Bytes>(out).size(), n);
    } else {
      EXPECT_EQ(error_of(out), CryptoError::kDecompress);
    }
  }
}

// ---- The independent Python peer ----------------------------------------------------------

class PythonPeer {
 public:
  PythonPeer() {
    std::string cmd = std::string("/usr/bin/python3 ") + TW_SOURCE_DIR + "/tests/bridge/companion_protocol.py";
    in_path_ = std::string(testing::TempDir()) + "/peer_in.jsonl";
    cmd_ = cmd + " < " + in_path_;
  }
  std::vector<nlohmann::json> run(const std::vector<nlohmann::json>& ops) {
    {
      std::ofstream f(in_path_);
      for (const auto& op : ops) f << op.dump() << "\n";
    }
    std::vector<nlohmann::json> out;
    FILE* p = popen(cmd_.c_str(), "r");
    if (!p) return out;
    char buf[1 << 16];
    std::string acc;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) acc.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    size_t pos = 0;
    while (pos < acc.size()) {
      size_t nl = acc.find('\n', pos);
      out.push_back(nlohmann::json::parse(acc.substr(pos, nl - pos)));
      pos = nl == std::string::npos ? acc.size() : nl + 1;
    }
    return out;
  }

 private:
  std::string in_path_, cmd_;
};

TEST(PythonPeer, DerivesTheSameKeysAndSealsBothWays) {
  DhKeypair pc = generate_dh_keypair();
  DhKeypair dev = generate_dh_keypair();
  auto key = derive_session_key(pc.secret, dev.public_key);
  ASSERT_TRUE(key);
  PairingPayload p;
  p.pc_sign_pub = generate_signing_key().public_key;
  p.pc_dh_pub = pc.public_key;
  p.pc_device_id = encode_key_b64url(p.pc_sign_pub);
  p.code = "Zm9vYmFyYmF6";
  Bytes aad = envelope_aad(2, 1, derive_binding_id(*key), "pc", "dev", 3);
  std::vector<std::string> texts = {"{}", std::string(200, 'a'), std::string(64 * 1024, 'z'), "{\"t\":\"中文\"}"};

  std::vector<nlohmann::json> ops;
  ops.push_back({{"op", "session"}, {"secret", hex(dev.secret.span())}, {"peer", hex(pc.public_key)}});
  ops.push_back({{"op", "bootstrap"}, {"code", p.code}, {"pub", hex(pc.public_key)}});
  ops.push_back({{"op", "link"}, {"link", pairing_link(p)}});
  ops.push_back({{"op", "aad"}, {"v", 2}, {"kind", "data"}, {"binding", "ab"}, {"from", "c"}, {"to", "de"}, {"seq", 5}});
  for (const auto& t : texts) {
    ops.push_back({{"op", "open"}, {"key", hex(key->span())}, {"aad", hex(aad)},
                   {"sealed", hex(sealed_or_die(seal_payload(*key, aad, as_bytes(t))))}});
    ops.push_back({{"op", "seal"}, {"key", hex(key->span())}, {"aad", hex(aad)}, {"plain", hex(as_bytes(t))}});
  }
  // A payload the peer sealed under another seq must not open here, and neither there.
  auto out = PythonPeer().run(ops);
  ASSERT_EQ(out.size(), ops.size());
  EXPECT_EQ(out[0]["key"], hex(key->span()));
  EXPECT_EQ(out[0]["binding"], derive_binding_id(*key));
  EXPECT_EQ(out[0]["public"], hex(dev.public_key));
  EXPECT_EQ(out[1]["binding"], derive_pair_bootstrap_binding(p.code, pc.public_key));
  EXPECT_EQ(out[2]["payload"]["pc_device_id"], p.pc_device_id);
  EXPECT_EQ(out[2]["payload"]["pc_dh_pub"], b64_encode(pc.public_key));
  EXPECT_EQ(out[3]["aad"], "020102000000616201000000630200000064650500000000000000");
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[4 + 2 * i]["plain"], hex(as_bytes(texts[i])));
    Bytes from_peer = unhex(out[5 + 2 * i]["sealed"].get<std::string>());
    auto opened = open_payload(*key, aad, from_peer);
    ASSERT_TRUE(std::holds_alternative<Bytes>(opened));
    EXPECT_EQ(std::string(std::get<Bytes>(opened).begin(), std::get<Bytes>(opened).end()), texts[i]);
    EXPECT_EQ(error_of(open_payload(*key, envelope_aad(2, 1, derive_binding_id(*key), "pc", "dev", 4), from_peer)),
              CryptoError::kDecrypt);
  }
}

}  // namespace
}  // namespace tw::protocol

#include <sodium.h>

namespace tw::protocol {
namespace {
Bytes seal_raw(const SessionKey& key, const Bytes& aad, const Bytes& body) {
  Bytes out(kNonceBytes + body.size() + kTagBytes);
  randombytes_buf(out.data(), kNonceBytes);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &clen, body.data(), body.size(), aad.data(),
                                             aad.size(), nullptr, out.data(), key.data());
  return out;
}
}  // namespace
}  // namespace tw::protocol
