#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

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

Bytes hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
                  size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) throw std::runtime_error("HKDF unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) throw std::runtime_error("HKDF unavailable");
  // RFC 5869: a missing salt is HashLen zero bytes.
  static const uint8_t zeros[32] = {};
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
  params[n++] = salt.empty() ? OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(zeros), 32)
                             : OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                                                 salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) throw std::runtime_error("HKDF failed");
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
