// The DeepSeek Harness arms of the history and fork commands: the session lives on the
// shared dsh web server, so each goes through the dsh driver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "dispatch/dispatch.h"
#include "dispatch/state.h"
#include "store/store.h"

namespace tw::task_cmds::detail {

boost::asio::awaitable<nlohmann::json> load_dsh_history(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                                        int64_t task_id);
boost::asio::awaitable<nlohmann::json> fork_dsh_task_to_new_session(dispatch::App* app,
                                                                    std::shared_ptr<state::AppState> st,
                                                                    store::Task source, uint32_t through);
boost::asio::awaitable<nlohmann::json> fork_dsh_session_at_user_message(dispatch::App* app,
                                                                        std::shared_ptr<state::AppState> st,
                                                                        int64_t task_id, uint32_t n);

}  // namespace tw::task_cmds::detail
