// The bounded reader of a command frame, told the first key an object names twice: nlohmann's
// tree keeps only the last of two, so a caller that refuses repeats learns of them here
// instead of reading the text a second time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tw::json {

struct RepeatedKey {
  std::string key;
  std::vector<std::string> path;  // the object's keys from the root; array items add none
};

// As parse_bounded (json.h); `*repeated` is set to the first repeat, or left empty.
nlohmann::json parse_bounded(std::string_view text, size_t max_depth, std::optional<RepeatedKey>* repeated);

}  // namespace tw::json
