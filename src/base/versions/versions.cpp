#include "base/versions/versions.h"

namespace tw::helpers {

std::vector<uint64_t> split_version_numbers(std::string_view version) {
  std::vector<uint64_t> out;
  size_t start = 0;
  for (;;) {
    size_t dot = version.find('.', start);
    std::string_view piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    uint64_t value = 0;
    bool overflow = false;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      uint64_t digit = static_cast<uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      else value = value * 10 + digit;
    }
    out.push_back(overflow ? 0 : value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int compare_versions(std::string_view a, std::string_view b) {
  auto x = split_version_numbers(a), y = split_version_numbers(b);
  if (x < y) return -1;
  if (y < x) return 1;
  return 0;
}

}  // namespace tw::helpers
