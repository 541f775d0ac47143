// A literal looked for in bytes with the ASCII letters of the bytes folded to lower case,
// without copying or lowering them: the searcher of every room that scans large session
// files for words.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tw::helpers {

inline constexpr size_t kNone = static_cast<size_t>(-1);

// The first position where `hay` holds `needle` with the ASCII letters of `hay` folded
// (so only a needle without capital ASCII letters can match; its other bytes, UTF-8
// included, are compared as they are); kNone when there is none. An empty needle is at 0.
size_t find_folded(std::string_view hay, std::string_view needle);
inline bool contains_folded(std::string_view hay, std::string_view needle) {
  return find_folded(hay, needle) != kNone;
}

// Where find_folded_any found the first of its needles, and which one (the first listed
// of those that begin there); `at` is kNone when none is there.
struct FoldedHit {
  size_t at = kNone;
  size_t which = 0;
};
// The first position where `hay` holds any of `needles` as find_folded reads them. A few
// needles are looked for in one pass over the bytes, which is what several search words
// over a large file cost no more than one.
FoldedHit find_folded_any(std::string_view hay, std::span<const std::string_view> needles);

}  // namespace tw::helpers
