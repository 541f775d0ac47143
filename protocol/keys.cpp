#include <sodium.h>

#include <stdexcept>

#include "protocol/protocol.h"

namespace tw::protocol {

namespace {
void init() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}
}  // namespace

void random_bytes(std::span<uint8_t> out) {
  init();
  randombytes_buf(out.data(), out.size());
}

SigningKey signing_key_from_seed(std::span<const uint8_t, 32> seed) {
  init();
  SigningKey k;
  k.seed = Secret<32>(seed);
  crypto_sign_seed_keypair(k.public_key.data(), k.expanded.data(), k.seed.data());
  return k;
}

SigningKey generate_signing_key() {
  Secret<32> seed;
  random_bytes(std::span<uint8_t>(seed.data(), 32));
  return signing_key_from_seed(seed.span());
}

DhKeypair dh_keypair_from_secret(std::span<const uint8_t, 32> secret) {
  init();
  DhKeypair k;
  k.secret = Secret<32>(secret);
  crypto_scalarmult_base(k.public_key.data(), k.secret.data());
  return k;
}

DhKeypair generate_dh_keypair() {
  Secret<32> secret;
  random_bytes(std::span<uint8_t>(secret.data(), 32));
  return dh_keypair_from_secret(secret.span());
}

std::string encode_key_b64url(std::span<const uint8_t, 32> key) { return b64url_encode(key); }

Signature sign_hello(const SigningKey& key, std::span<const uint8_t> message) {
  init();
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.expanded.data());
  return sig;
}

}  // namespace tw::protocol
