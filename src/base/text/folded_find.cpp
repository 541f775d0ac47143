#include "base/text/folded_find.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>

namespace tw::helpers {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether a byte equals a needle byte with ASCII letters folded (needle bytes are lower case).
inline bool same_folded(char hay, char needle) { return fold(hay) == needle; }

bool verify_at(const char* p, std::string_view needle) {
  for (size_t i = 1; i + 1 < needle.size(); ++i) {
    if (!same_folded(p[i], needle[i])) return false;
  }
  return true;
}

// The positions below `limit` that the vector loop leaves are checked one by one.
size_t find_folded_tail(const char* hay, size_t from, size_t limit, std::string_view needle) {
  const char first = needle[0], last = needle.back();
  for (size_t i = from; i < limit; ++i) {
    if (same_folded(hay[i], first) && same_folded(hay[i + needle.size() - 1], last) && verify_at(hay + i, needle)) {
      return i;
    }
  }
  return kNone;
}

// Candidates come from memchr on the first byte in both cases.
size_t find_folded_memchr(const char* hay, size_t n, std::string_view needle) {
  const char first = needle[0];
  const char other = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 32) : first;
  const char* end = hay + n - needle.size() + 1;  // last possible start, exclusive
  const char* next_a = static_cast<const char*>(std::memchr(hay, first, static_cast<size_t>(end - hay)));
  const char* next_b = other == first ? nullptr : static_cast<const char*>(std::memchr(hay, other, static_cast<size_t>(end - hay)));
  while (next_a || next_b) {
    const char* p = !next_b || (next_a && next_a < next_b) ? next_a : next_b;
    size_t i = 1;
    while (i < needle.size() && fold(p[i]) == needle[i]) ++i;
    if (i == needle.size()) return static_cast<size_t>(p - hay);
    const char* from = p + 1;
    if (p == next_a) next_a = from < end ? static_cast<const char*>(std::memchr(from, first, static_cast<size_t>(end - from))) : nullptr;
    else next_b = from < end ? static_cast<const char*>(std::memchr(from, other, static_cast<size_t>(end - from))) : nullptr;
  }
  return kNone;
}

#if defined(__x86_64__)
// One pass over the bytes: each 32-byte block is compared at once with the needle's first
// byte and, shifted by the needle's length, with its last byte; only positions where both
// agree are compared in full. A letter is compared with the block's bytes OR 0x20, which
// equals a lower-case letter exactly for that letter in either case.
__attribute__((target("avx2"))) size_t find_folded_avx2(const char* hay, size_t n, std::string_view needle) {
  const size_t m = needle.size();
  const size_t limit = n - m + 1;  // starts to try
  auto is_letter = [](char c) { return c >= 'a' && c <= 'z'; };
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle.back());
  const __m256i first_or = _mm256_set1_epi8(is_letter(needle[0]) ? 0x20 : 0);
  const __m256i last_or = _mm256_set1_epi8(is_letter(needle.back()) ? 0x20 : 0);
  size_t i = 0;
  for (; i + 32 <= limit; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i + m - 1));
    __m256i eq = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, first_or), first),
                                  _mm256_cmpeq_epi8(_mm256_or_si256(b, last_or), last));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(eq));
    while (mask != 0) {
      const char* p = hay + i + static_cast<size_t>(__builtin_ctz(mask));
      // OR 0x20 also lets a few non-letters through ('[' for '{' and the like).
      if (same_folded(p[0], needle[0]) && same_folded(p[m - 1], needle.back()) && verify_at(p, needle)) {
        return static_cast<size_t>(p - hay);
      }
      mask &= mask - 1;
    }
  }
  return find_folded_tail(hay, i, limit, needle);
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

size_t find_folded(std::string_view text, std::string_view needle) {
  const char* hay = text.data();
  const size_t n = text.size();
  if (needle.empty()) return 0;
  if (needle.size() > n) return kNone;
#if defined(__x86_64__)
  if (has_avx2()) return find_folded_avx2(hay, n, needle);
#endif
  return find_folded_memchr(hay, n, needle);
}

}  // namespace tw::helpers
