// Version texts split into numbers and compared, as the updaters and the dependency
// checks read them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tw::helpers {

// "1.2.3-beta.4" -> {1, 2, 3, 4}: the leading ASCII digits of each dot-separated piece,
// 0 when there are none or the number does not fit 64 bits.
std::vector<uint64_t> split_version_numbers(std::string_view version);
// Number by number; a proper prefix is the lower version.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace tw::helpers
