// Lenient readers over parsed dsh payloads (base/json's): a member that is absent or of
// another type reads as absent, so no payload the server sends can make a mapping throw.
#pragma once

#include "base/json/json.h"

namespace tw::dsh::detail {

using Json = nlohmann::json;

using namespace tw::json::lenient;

}  // namespace tw::dsh::detail
