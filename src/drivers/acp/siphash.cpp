// SipHash-1-3 with zero keys, the hash of values that are compared only within one run.
#include "drivers/acp/siphash.h"

namespace tw::acp {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void round(uint64_t v[4]) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = rotl(v[2], 32);
}

inline void compress(uint64_t v[4], uint64_t m) {
  v[3] ^= m;
  round(v);
  v[0] ^= m;
}

}  // namespace

SipHasher13::SipHasher13()
    : v_{0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL, 0x7465646279746573ULL} {}

void SipHasher13::update(std::string_view bytes) {
  for (unsigned char c : bytes) {
    tail_ |= uint64_t{c} << (8 * (total_ % 8));
    ++total_;
    if (total_ % 8 == 0) {
      compress(v_, tail_);
      tail_ = 0;
    }
  }
}

uint64_t SipHasher13::finish() const {
  uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  compress(v, tail_ | (uint64_t{total_ & 0xff} << 56));
  v[2] ^= 0xff;
  round(v);
  round(v);
  round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

}  // namespace tw::acp
