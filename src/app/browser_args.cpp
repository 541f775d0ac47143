#include <cwctype>
#include <locale>

#include "app/app.h"

namespace tw::app {

namespace {

// Splits at Unicode white space (runs count as one separator), decoding UTF-8 loosely:
// only the ASCII and the common Unicode spaces separate arguments.
std::vector<std::string_view> split_white(std::string_view s) {
  auto space_len = [&](size_t i) -> size_t {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
    static const std::string_view kMulti[] = {
        "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
        "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
        "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
        "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto seq : kMulti) {
      if (starts(seq)) return seq.size();
    }
    return 0;
  };
  std::vector<std::string_view> pieces;
  size_t i = 0, start = 0;
  while (i < s.size()) {
    if (size_t n = space_len(i)) {
      if (i > start) pieces.push_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) pieces.push_back(s.substr(start));
  return pieces;
}

}  // namespace

std::string append_browser_argument(const std::optional<std::string>& current, std::string_view arg) {
  if (!current) return std::string(arg);
  auto pieces = split_white(*current);
  for (auto p : pieces) {
    if (p == arg) return *current;
  }
  if (pieces.empty()) return std::string(arg);
  return *current + " " + std::string(arg);
}

}  // namespace tw::app
