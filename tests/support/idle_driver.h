// A driver that does nothing, for tests that need a registered family: override the
// methods a test watches.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "drivers/driver/driver.h"
#include "store/tasks.h"

namespace tw::driver::testing {

class IdleDriver : public AgentDriver {
 public:
  boost::asio::awaitable<void> send_turn(dispatch::App&, state::AppState&, TaskRef,
                                         const std::vector<session::MessagePart>&,
                                         const std::vector<session::DisplaySegment>&,
                                         std::optional<uint32_t>) override {
    co_return;
  }
  boost::asio::awaitable<void> answer_permission(dispatch::App&, TaskRef, PermissionAnswer) override { co_return; }
  boost::asio::awaitable<void> answer_question(dispatch::App&, TaskRef, std::string, nlohmann::json, nlohmann::json) override { co_return; }
  boost::asio::awaitable<void> discuss_question(dispatch::App&, TaskRef, std::string, nlohmann::json, nlohmann::json) override { co_return; }
  boost::asio::awaitable<void> stop(dispatch::App&, state::AppState&, TaskRef) override { co_return; }
  boost::asio::awaitable<void> interrupt(dispatch::App&, state::AppState&, TaskRef) override { co_return; }
  boost::asio::awaitable<std::vector<session::HistoryEntry>> load_history(dispatch::App&, state::AppState&,
                                                                         TaskRef) override {
    co_return std::vector<session::HistoryEntry>{};
  }
  boost::asio::awaitable<store::Task> fork_to_new_session(dispatch::App&, state::AppState&, store::Task source,
                                                          uint32_t) override {
    co_return source;
  }
  boost::asio::awaitable<void> fork_at_user_message(dispatch::App&, state::AppState&, TaskRef, uint32_t) override {
    co_return;
  }
  boost::asio::awaitable<void> apply_settings_change(dispatch::App&, state::AppState&, TaskRef, store::Task,
                                                     store::Task) override {
    co_return;
  }
  boost::asio::awaitable<void> clean_up_on_delete(dispatch::App&, state::AppState&, TaskRef) override { co_return; }
};

}  // namespace tw::driver::testing
