// The permission requests the folder's server asked for the task, recorded until answered.
#include "drivers/driver/held_prompts.h"
#include "drivers/opencode/agent.h"

namespace tw::opencode {

std::optional<nlohmann::json> OpencodeAgent::held_pending_interaction(state::AppState& st, driver::TaskRef task) const {
  return driver::last_held_prompt(st.opencode_pending_permissions, task.task_id);
}

}  // namespace tw::opencode
