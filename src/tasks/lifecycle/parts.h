// Each command file of this room registers its own commands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "dispatch/dispatch.h"
#include "dispatch/state.h"
#include "session/session.h"

namespace tw::task_cmds::detail {

void register_workspace_commands(dispatch::Dispatcher& d);
void register_history_commands(dispatch::Dispatcher& d);
void register_session_read_commands(dispatch::Dispatcher& d);
void register_fork_commands(dispatch::Dispatcher& d);
void register_checkpoint_commands(dispatch::Dispatcher& d);
void register_stop_commands(dispatch::Dispatcher& d);

// load_history of an OpenCode task (history_opencode.cpp): the session's messages from
// its server; a server that cannot start or answer gives no entries and a note.
boost::asio::awaitable<std::vector<session::HistoryEntry>> load_opencode_history(
    dispatch::App* app, std::shared_ptr<state::AppState> st, int64_t task_id);

// fork_task_to_new_session and fork_session_at_user_message of an OpenCode task
// (fork_opencode.cpp).
boost::asio::awaitable<nlohmann::json> fork_opencode_task(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                                          int64_t task_id, uint32_t through);
boost::asio::awaitable<nlohmann::json> rewind_opencode_task(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                                            int64_t task_id, uint32_t n);

// migrate_opencode_session (migrate_opencode.cpp); `cli_limit` bounds each CLI run.
boost::asio::awaitable<nlohmann::json> migrate_opencode_session(dispatch::App* app,
                                                                std::shared_ptr<state::AppState> st, int64_t task_id,
                                                                std::string new_dir, std::chrono::seconds cli_limit);
void register_opencode_migration(dispatch::Dispatcher& d);

// stop_task (stop) and interrupt_task of an OpenCode task (stop_opencode.cpp).
boost::asio::awaitable<nlohmann::json> abort_opencode_task(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                                           int64_t task_id, bool stop);

}  // namespace tw::task_cmds::detail
