// Small readers over parsed JSON shared by this room's mappings: the lenient readers of
// agent_io under the names the mappings use. A missing key, or a value of another type,
// reads as absent; nothing here throws.
#pragma once

#include <string>

#include "drivers/agent_io/lenient_json.h"

namespace tw::claude::detail {

using Json = nlohmann::json;

using namespace tw::agent_io::lenient;

inline std::string compact(const Json& v) {
  try {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

}  // namespace tw::claude::detail
