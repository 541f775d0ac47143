#include "base/text/folded_find.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace tw::helpers {

namespace {

bool is_lower_letter(char c) {
  return c >= 'a' && c <= 'z';
}
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether a byte equals a needle byte with ASCII letters folded (needle bytes are lower case).
inline bool same_folded(char hay, char needle) { return fold(hay) == needle; }

bool same_at(const char* p, std::string_view needle) {
  for (size_t i = 0; i < needle.size(); ++i) {
    if (!same_folded(p[i], needle[i])) return false;
  }
  return true;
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

// Session text (JSON of prose, code and tool output) by how common its bytes are, the
// most common first; a letter stands for both its cases. Unlisted ASCII is rarer than
// anything listed; a byte of a character outside ASCII counts as common as 'k'.
constexpr std::string_view kByCommonness = " e\"tanoisrl:c,d\\uhpm.f/g_y-b01w2v{}k3x[]4589";

size_t rarity(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) c = 'k';
  const size_t at = kByCommonness.find(fold(c));
  return at == std::string_view::npos ? kByCommonness.size() : at;
}

// A needle as the vector loop tests it: two of its bytes, the rarest two, so that few
// positions pass the test and need comparing in full.
struct Probe {
  std::string_view needle;
  size_t first = 0, second = 0;  // offsets into the needle
};

Probe probe_of(std::string_view needle) {
  Probe p{needle};
  for (size_t i = 1; i < needle.size(); ++i) {
    if (rarity(needle[i]) > rarity(needle[p.first])) p.first = i;
  }
  p.second = p.first == 0 && needle.size() > 1 ? 1 : 0;
  for (size_t i = 0; i < needle.size(); ++i) {
    if (i != p.first && rarity(needle[i]) > rarity(needle[p.second])) p.second = i;
  }
  return p;
}

// Needles looked for in one pass.
constexpr size_t kAtOnce = 4;

// The positions from `from` that the vector loop leaves are checked one by one.
FoldedHit find_any_tail(const char* hay, size_t n, size_t from, std::span<const Probe> probes) {
  for (size_t i = from; i < n; ++i) {
    for (size_t j = 0; j < probes.size(); ++j) {
      if (probes[j].needle.size() <= n - i && same_at(hay + i, probes[j].needle)) return {i, j};
    }
  }
  return {};
}

#if defined(__x86_64__)
// One pass over the bytes: each 32-byte block is compared at once with each needle's two
// bytes, each at its offset; only positions where both agree are compared in full. A
// letter is compared with the block's bytes OR 0x20, which equals a lower-case letter
// exactly for that letter in either case.
template <size_t K>
__attribute__((target("avx2"))) FoldedHit find_any_avx2(const char* hay, size_t n,
                                                        std::span<const Probe> probes) {
  __m256i b1[K], b2[K], or1[K], or2[K];
  const char* at1[K];  // where each needle's first tested byte stands for a start at 0
  const char* at2[K];
  size_t longest = 0;
  for (size_t j = 0; j < K; ++j) {
    const char c1 = probes[j].needle[probes[j].first], c2 = probes[j].needle[probes[j].second];
    b1[j] = _mm256_set1_epi8(c1);
    b2[j] = _mm256_set1_epi8(c2);
    or1[j] = _mm256_set1_epi8(is_lower_letter(c1) ? 0x20 : 0);
    or2[j] = _mm256_set1_epi8(is_lower_letter(c2) ? 0x20 : 0);
    at1[j] = hay + probes[j].first;
    at2[j] = hay + probes[j].second;
    longest = std::max(longest, probes[j].needle.size());
  }
  const size_t limit = n - longest + 1;  // starts where every needle fits
  size_t i = 0;
  for (; i + 32 <= limit; i += 32) {
    uint32_t masks[K];
    uint32_t any = 0;
#pragma GCC unroll 4
    for (size_t j = 0; j < K; ++j) {
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at1[j] + i));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at2[j] + i));
      __m256i eq = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, or1[j]), b1[j]),
                                    _mm256_cmpeq_epi8(_mm256_or_si256(b, or2[j]), b2[j]));
      masks[j] = static_cast<uint32_t>(_mm256_movemask_epi8(eq));
      any |= masks[j];
    }
    if (any == 0) [[likely]]
      continue;
    for (; any != 0; any &= any - 1) {
      const auto bit = static_cast<size_t>(__builtin_ctz(any));
      // OR 0x20 also lets a few non-letters through ('[' for '{' and the like).
      for (size_t j = 0; j < K; ++j) {
        if ((masks[j] >> bit & 1) != 0 && same_at(hay + i + bit, probes[j].needle))
          return {i + bit, j};
      }
    }
  }
  return find_any_tail(hay, n, i, probes);
}

FoldedHit find_any_vector(const char* hay, size_t n, std::span<const Probe> probes) {
  switch (probes.size()) {
    case 1: return find_any_avx2<1>(hay, n, probes);
    case 2: return find_any_avx2<2>(hay, n, probes);
    case 3: return find_any_avx2<3>(hay, n, probes);
    default: return find_any_avx2<kAtOnce>(hay, n, probes);
  }
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Up to kAtOnce needles, each of them no longer than the bytes.
FoldedHit find_group(const char* hay, size_t n, std::span<const std::string_view> needles) {
#if defined(__x86_64__)
  if (has_avx2()) {
    std::array<Probe, kAtOnce> probes;
    for (size_t j = 0; j < needles.size(); ++j) probes[j] = probe_of(needles[j]);
    return find_any_vector(hay, n, std::span(probes.data(), needles.size()));
  }
#endif
  // Each needle in turn, only as far as the earliest hit so far.
  FoldedHit best;
  for (size_t j = 0; j < needles.size(); ++j) {
    const size_t reach = best.at == kNone ? n : std::min(n, best.at - 1 + needles[j].size());
    if (reach < needles[j].size()) continue;
    const size_t at = find_folded_memchr(hay, reach, needles[j]);
    if (at != kNone) best = {at, j};
  }
  return best;
}

}  // namespace

size_t find_folded(std::string_view text, std::string_view needle) {
  return find_folded_any(text, std::span(&needle, 1)).at;
}

FoldedHit find_folded_any(std::string_view text, std::span<const std::string_view> needles) {
  // An empty needle is at 0, where only a needle listed before it can also begin.
  for (size_t e = 0; e < needles.size(); ++e) {
    if (!needles[e].empty()) continue;
    for (size_t j = 0; j < e; ++j) {
      if (needles[j].size() <= text.size() && same_at(text.data(), needles[j])) return {0, j};
    }
    return {0, e};
  }
  FoldedHit best;
  for (size_t from = 0; from < needles.size(); from += kAtOnce) {
    // A later group need only look at starts before the best hit so far.
    const size_t starts = best.at == kNone ? text.size() : best.at;
    std::array<std::string_view, kAtOnce> group;
    std::array<size_t, kAtOnce> index;
    size_t size = 0, reach = 0;
    for (size_t j = from; j < std::min(needles.size(), from + kAtOnce); ++j) {
      const size_t end = std::min(text.size(), starts - 1 + needles[j].size());
      if (starts == 0 || needles[j].size() > end) continue;
      group[size] = needles[j];
      index[size++] = j;
      reach = std::max(reach, end);
    }
    if (size == 0) continue;
    FoldedHit hit = find_group(text.data(), reach, std::span(group.data(), size));
    // Groups go in the needles' order: a hit where the best one begins is not earlier.
    if (hit.at != kNone && hit.at < best.at) best = {hit.at, index[hit.which]};
  }
  return best;
}

}  // namespace tw::helpers
