// The permission requests a family keeps per task in the app state (a server that asks
// between reads, not a live process of the task), in the window's pending-interaction form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dispatch/state.h"

namespace tw::driver {

using HeldPrompts = state::Locked<std::map<int64_t, std::vector<nlohmann::json>>>;

// The task's last request in `prompts`; none when it holds none.
std::optional<nlohmann::json> last_held_prompt(HeldPrompts& prompts, int64_t task_id);

}  // namespace tw::driver
