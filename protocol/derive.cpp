#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "protocol/protocol.h"

namespace tw::protocol {

namespace {

static_assert(kSessionLabel.size() == 23);
static_assert(kRelayBindingLabel.size() == 16);
static_assert(kPairBootstrapLabel.size() == 17);

void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// RFC 5869 over libsodium's HMAC-SHA256: OpenSSL's HKDF was the only reason this library
// needed libcrypto, which the program then mapped at every start.
Bytes hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
                  size_t length) {
  constexpr size_t kHashLen = crypto_auth_hmacsha256_BYTES;
  if (length > 255 * kHashLen) throw std::runtime_error("HKDF length too large");
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  // A missing salt is HashLen zero bytes.
  static const uint8_t zeros[kHashLen] = {};
  if (salt.empty()) salt = zeros;
  crypto_auth_hmacsha256_state st;
  uint8_t prk[kHashLen];
  crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk);
  Bytes out;
  out.reserve(length);
  uint8_t t[kHashLen];
  size_t t_len = 0;  // T(0) is empty
  for (uint8_t i = 1; out.size() < length; ++i) {
    crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
    crypto_auth_hmacsha256_update(&st, t, t_len);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &i, 1);
    crypto_auth_hmacsha256_final(&st, t);
    t_len = sizeof t;
    const size_t take = std::min(sizeof t, length - out.size());
    out.insert(out.end(), t, t + take);
  }
  sodium_memzero(prk, sizeof prk);
  sodium_memzero(t, sizeof t);
  sodium_memzero(&st, sizeof st);
  return out;
}

std::optional<SessionKey> derive_session_key(const Secret<32>& own_secret, std::span<const uint8_t, 32> peer_public) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  Secret<32> shared;
  // libsodium answers -1 when the result is all zero, i.e. the peer key has small order.
  if (crypto_scalarmult(shared.data(), own_secret.data(), peer_public.data()) != 0) return std::nullopt;
  Bytes okm = hkdf_sha256({}, shared.span(), as_bytes(kSessionLabel), 32);
  SessionKey key(std::span<const uint8_t, 32>(okm.data(), 32));
  wipe_bytes(okm.data(), okm.size());
  return key;
}

std::string derive_binding_id(const SessionKey& session_key) {
  Bytes okm = hkdf_sha256({}, session_key.span(), as_bytes(kRelayBindingLabel), 32);
  return b64url_encode(okm);
}

std::string derive_pair_bootstrap_binding(std::string_view code, std::span<const uint8_t, 32> pc_dh_public) {
  Bytes ikm;
  put_u32(ikm, static_cast<uint32_t>(code.size()));
  ikm.insert(ikm.end(), code.begin(), code.end());
  ikm.insert(ikm.end(), pc_dh_public.begin(), pc_dh_public.end());
  return b64url_encode(hkdf_sha256({}, ikm, as_bytes(kPairBootstrapLabel), 32));
}

Bytes envelope_aad(uint8_t v, uint8_t kind, std::string_view binding_id, std::string_view from, std::string_view to,
                   uint64_t seq) {
  Bytes out;
  out.reserve(2 + 12 + binding_id.size() + from.size() + to.size() + 8);
  out.push_back(v);
  out.push_back(kind);
  for (std::string_view s : {binding_id, from, to}) {
    put_u32(out, static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(seq >> (8 * i)));
  return out;
}

Bytes hello_sign_message(std::span<const uint8_t> nonce, std::string_view identity,
                         std::span<const std::string> subscriptions) {
  Bytes out(nonce.begin(), nonce.end());
  put_u32(out, static_cast<uint32_t>(identity.size()));
  out.insert(out.end(), identity.begin(), identity.end());
  put_u32(out, static_cast<uint32_t>(subscriptions.size()));
  for (const auto& s : subscriptions) {
    put_u32(out, static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

}  // namespace tw::protocol
