// The session/request_permission calls of the task's agent still waiting for an answer.
#include <nlohmann/json.hpp>

#include "drivers/acp/acp.h"
#include "drivers/driver/held_prompts.h"

namespace tw::acp {

std::optional<nlohmann::json> AcpAgent::held_pending_interaction(state::AppState&, driver::TaskRef task) const {
  auto agents = driver_.lock();
  if (!agents) return std::nullopt;
  return driver::last_held_prompt(agents->held_prompts(), task.task_id);
}

}  // namespace tw::acp
