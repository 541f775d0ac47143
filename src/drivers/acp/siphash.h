// SipHash-1-3 (one compression round, three finalisation rounds) with both keys zero, the
// hash of fingerprints that are compared only within one run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw::acp {

// Fed in pieces: the same bytes give the same hash however they are split.
class SipHasher13 {
 public:
  SipHasher13();
  void update(std::string_view bytes);
  uint64_t finish() const;

 private:
  uint64_t v_[4];
  uint64_t tail_ = 0;  // the bytes of an unfinished 8-byte word, little-endian
  size_t total_ = 0;
};

}  // namespace tw::acp
