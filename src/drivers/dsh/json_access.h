// Lenient readers over parsed dsh payloads (agent_io's): a member that is absent or of
// another type reads as absent, so no payload the server sends can make a mapping throw.
#pragma once

#include "drivers/agent_io/lenient_json.h"

namespace tw::dsh::detail {

using Json = nlohmann::json;

using namespace tw::agent_io::lenient;

}  // namespace tw::dsh::detail
