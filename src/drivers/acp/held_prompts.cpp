// The session/request_permission calls of the task's agent still waiting for an answer.
#include "drivers/acp/agent.h"
#include "drivers/driver/held_prompts.h"

namespace tw::acp {

std::optional<nlohmann::json> AcpAgent::held_pending_interaction(state::AppState& st, driver::TaskRef task) const {
  return driver::last_held_prompt(st.acp_pending_permissions, task.task_id);
}

}  // namespace tw::acp
