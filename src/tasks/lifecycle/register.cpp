#include "tasks/lifecycle/parts.h"
#include "tasks/lifecycle/task_cmds.h"

namespace tw::task_cmds {

void register_commands(dispatch::Dispatcher& d) {
  detail::register_workspace_commands(d);
  detail::register_history_commands(d);
  detail::register_session_read_commands(d);
  detail::register_fork_commands(d);
  detail::register_checkpoint_commands(d);
  detail::register_stop_commands(d);
}

}  // namespace tw::task_cmds
