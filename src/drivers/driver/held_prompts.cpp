#include "drivers/driver/held_prompts.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "drivers/driver/driver.h"

namespace tw::driver {

std::optional<nlohmann::json> last_held_prompt(HeldPrompts& prompts, int64_t task_id) {
  std::lock_guard lock(prompts.mu);
  auto it = prompts.map.find(task_id);
  if (it == prompts.map.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::optional<nlohmann::json> AgentDriver::held_pending_interaction(state::AppState&, TaskRef) const {
  return std::nullopt;
}

}  // namespace tw::driver
