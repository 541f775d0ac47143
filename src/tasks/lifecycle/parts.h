// Each command file of this room registers its own commands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "dispatch/dispatcher.h"
#include "dispatch/state.h"

namespace tw::task_cmds::detail {

void register_workspace_commands(dispatch::Dispatcher& d);
void register_history_commands(dispatch::Dispatcher& d);
void register_session_read_commands(dispatch::Dispatcher& d);
void register_fork_commands(dispatch::Dispatcher& d);
void register_checkpoint_commands(dispatch::Dispatcher& d);
void register_stop_commands(dispatch::Dispatcher& d);

}  // namespace tw::task_cmds::detail
