// The one way from task commands and product subsystems to an agent family. Each family
// fills an AgentDriver; the registry, held as managed state and filled at set-up, hands
// out the driver of a task's CliKind. A call names the task and its family, since Kimi
// Code and Hermes share one driver.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/dispatch.h"
#include "session/session.h"
#include "store/store.h"

namespace tw::driver {

struct TaskRef {
  int64_t task_id = 0;
  store::CliKind family = store::CliKind::kClaude;
};

// A user's answer to a permission prompt. Only the exact allow behaviours allow.
struct PermissionAnswer {
  std::string request_id;
  std::string behavior;
  std::optional<std::string> message;
  // The ACP option the window chose, when it chose one.
  std::optional<std::string> option_id;
};

class AgentDriver {
 public:
  virtual ~AgentDriver() = default;

  // Each answer succeeds, or fails with the AppError the command reports; the prompt's
  // `interaction_resolved` event is emitted by the driver once the answer went out.
  virtual boost::asio::awaitable<void> answer_permission(dispatch::App& app, TaskRef task,
                                                         PermissionAnswer answer) = 0;
  virtual boost::asio::awaitable<void> answer_question(dispatch::App& app, TaskRef task, std::string request_id,
                                                       nlohmann::json questions, nlohmann::json answers) = 0;
  virtual boost::asio::awaitable<void> discuss_question(dispatch::App& app, TaskRef task, std::string request_id,
                                                        nlohmann::json questions, nlohmann::json selected) = 0;
};

// Filled once at set-up, before the first command; then only read.
class DriverRegistry {
 public:
  void add(store::CliKind family, std::shared_ptr<AgentDriver> driver);
  // The family's driver; null when none was registered.
  std::shared_ptr<AgentDriver> find(store::CliKind family) const;

 private:
  std::map<store::CliKind, std::shared_ptr<AgentDriver>> drivers_;
};

// The driver of `family` from the app's registry; null without a registry or a driver.
std::shared_ptr<AgentDriver> find_driver(dispatch::App& app, store::CliKind family);
// The app's registry, made and managed on first use (set-up only).
DriverRegistry& registry(dispatch::App& app);

// ---------------------------------------------------------------------------------------
// What every family's answers share.

// The message that asks the agent to talk the questions over instead of answering them.
std::string discuss_clarify_text(const nlohmann::json& questions, const nlohmann::json& selected);

// `interaction_resolved` events (never fail, never emit).
session::DisplayEvent reply_with_value(std::string_view request_id, std::string_view behavior);
session::DisplayEvent reply_cancel(std::string_view request_id);
session::DisplayEvent reply_with_answers(std::string_view request_id, nlohmann::json answers);

}  // namespace tw::driver
