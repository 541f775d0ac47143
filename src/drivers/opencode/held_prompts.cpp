// The permission requests the folder's server asked for the task, recorded until answered.
#include <nlohmann/json.hpp>

#include "drivers/opencode/agent.h"

namespace tw::opencode {

OpencodeAgent::OpencodeAgent(std::shared_ptr<OpencodePermissions> permissions) : permissions_(std::move(permissions)) {}

std::optional<nlohmann::json> OpencodeAgent::held_pending_interaction(state::AppState&, driver::TaskRef task) const {
  return permissions_->last(task.task_id);
}

}  // namespace tw::opencode
