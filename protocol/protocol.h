// The companion protocol: the workbench's long-term keys, the three derivations, the
// pairing link, sealing and opening of envelope payloads, the associated data that binds
// a payload to its envelope, and the bytes signed for the relay's challenge. The device
// speaks the same bytes, so every layout and constant here is fixed on both sides.
// Stateless: every function is safe on any thread. Secret material is wiped when the
// value holding it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tw::protocol {

using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// Fixed-size secret bytes, wiped on destruction and before being overwritten.
template <size_t N>
class Secret {
 public:
  Secret() { data_.fill(0); }
  explicit Secret(std::span<const uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), data_.begin()); }
  Secret(const Secret& o) : data_(o.data_) {}
  Secret& operator=(const Secret& o) {
    if (this != &o) {
      wipe();
      data_ = o.data_;
    }
    return *this;
  }
  ~Secret() { wipe(); }
  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  static constexpr size_t size() { return N; }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(data_); }
  void wipe();

 private:
  std::array<uint8_t, N> data_;
};

void wipe_bytes(void* p, size_t n);
template <size_t N>
void Secret<N>::wipe() {
  wipe_bytes(data_.data(), N);
}

using SessionKey = Secret<32>;

// ---- Base64 -------------------------------------------------------------------------
// Standard alphabet with "=" padding: byte fields. Decoding wants exact padding and no
// stray trailing bits; anything else is refused.
std::string b64_encode(std::span<const uint8_t> bytes);
std::optional<Bytes> b64_decode(std::string_view text);
// Url-safe alphabet without padding: identifiers. Decoding refuses "=".
std::string b64url_encode(std::span<const uint8_t> bytes);
std::optional<Bytes> b64url_decode(std::string_view text);

// ---- Keys ---------------------------------------------------------------------------
struct SigningKey {
  Secret<32> seed;
  Key32 public_key{};
  Secret<64> expanded;  // libsodium's secret key form (seed then public key)
};
struct DhKeypair {
  Secret<32> secret;  // as generated; clamping happens inside X25519
  Key32 public_key{};
};

SigningKey generate_signing_key();
SigningKey signing_key_from_seed(std::span<const uint8_t, 32> seed);
DhKeypair generate_dh_keypair();
DhKeypair dh_keypair_from_secret(std::span<const uint8_t, 32> secret);
// 43 characters of url-safe base64 without padding.
std::string encode_key_b64url(std::span<const uint8_t, 32> key);
// 32 bytes from the operating system's secure random source.
void random_bytes(std::span<uint8_t> out);

// ---- Derivations (HKDF-SHA256, no salt) -----------------------------------------------
// The info texts; the device uses the same three.
inline constexpr std::string_view kSessionLabel = "tw-bridge-session-key-1";
inline constexpr std::string_view kRelayBindingLabel = "tw-relay-binding";
inline constexpr std::string_view kPairBootstrapLabel = "tw-pair-bootstrap";

// The session key of own secret and peer public key. A low-order peer key (one whose
// shared secret is all zero) would give every such peer the same key: refused (none).
std::optional<SessionKey> derive_session_key(const Secret<32>& own_secret, std::span<const uint8_t, 32> peer_public);
std::string derive_binding_id(const SessionKey& session_key);
std::string derive_pair_bootstrap_binding(std::string_view code, std::span<const uint8_t, 32> pc_dh_public);
// RFC 5869 HKDF-SHA256; an empty salt means HashLen zero bytes.
Bytes hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
                  size_t length);

// ---- Pairing link ---------------------------------------------------------------------
struct PairingPayload {
  uint8_t v = 1;
  Key32 pc_sign_pub{};
  Key32 pc_dh_pub{};
  std::string pc_device_id;
  std::string code;
};
// Compact JSON {"v","pc_sign_pub","pc_dh_pub","pc_device_id","code"} in that order.
std::string pairing_payload_json(const PairingPayload& p);
// "tarnwheel://pair?d=" + url-safe base64 of that JSON.
std::string pairing_link(const PairingPayload& p);

// ---- Sealing ----------------------------------------------------------------------------
enum class CryptoError { kTooShort, kCompress, kEncrypt, kDecrypt, kDecompress };
const char* crypto_error_name(CryptoError e);

inline constexpr size_t kNonceBytes = 24;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kMinSealed = kNonceBytes + kTagBytes;
// Opening refuses plaintexts larger than this, so a small sealed payload cannot expand
// without bound in memory.
inline constexpr size_t kMaxPlaintext = 16u << 20;
inline constexpr int kZstdLevel = 3;

using SealResult = std::variant<Bytes, CryptoError>;
// nonce (24) | XChaCha20-Poly1305(zstd level 3 of plaintext) | tag (16)
SealResult seal_payload(const SessionKey& key, std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
SealResult open_payload(const SessionKey& key, std::span<const uint8_t> aad, std::span<const uint8_t> sealed);

// ---- Associated data and the hello ------------------------------------------------------
enum class EnvelopeKind : uint8_t { kPair = 0, kData = 1, kAck = 2, kPing = 3, kPong = 4 };

// v | kind | len32 binding_id | len32 from | len32 to | seq64, little-endian.
Bytes envelope_aad(uint8_t v, uint8_t kind, std::string_view binding_id, std::string_view from,
                   std::string_view to, uint64_t seq);
// nonce | len32 identity | count32 | per subscription len32 bytes, little-endian.
Bytes hello_sign_message(std::span<const uint8_t> nonce, std::string_view identity,
                         std::span<const std::string> subscriptions);
Signature sign_hello(const SigningKey& key, std::span<const uint8_t> message);

// Bytes of a text, for the span-taking functions above.
inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace tw::protocol
