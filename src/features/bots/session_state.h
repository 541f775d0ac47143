// The bots' in-memory state beside `bot_sessions`: the choice or question each chat user's
// next numeric reply answers, and which chat user owns each task driven from a chat.
// Nothing here is stored; the owner map is rebuilt from the store when the bots start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "store/connection.h"

namespace tw::bots {

struct ChooseWorkspace {
  bool operator==(const ChooseWorkspace&) const = default;
};
struct ChooseProvider {
  bool operator==(const ChooseProvider&) const = default;
};
struct ChooseModel {
  std::optional<std::string> provider_id;  // none: the built-in Claude models
  bool operator==(const ChooseModel&) const = default;
};
struct ChooseThinking {
  bool operator==(const ChooseThinking&) const = default;
};
struct ChooseReplyMode {
  bool operator==(const ChooseReplyMode&) const = default;
};
struct AwaitAnswer {
  std::string request_id;
  nlohmann::json questions;
  bool operator==(const AwaitAnswer&) const = default;
};
using BotPending = std::variant<ChooseWorkspace, ChooseProvider, ChooseModel, ChooseThinking, ChooseReplyMode,
                                AwaitAnswer>;

struct TaskOwner {
  std::string bot_id;
  std::string user_id;
  bool operator==(const TaskOwner&) const = default;
};

// Each map has its own mutex, held for one operation and never together; lookups hand
// out copies, so no caller sends anything while holding a lock.
class BotSessionState {
 public:
  void set_pending(const std::string& bot_id, const std::string& user_id, BotPending pending);
  std::optional<BotPending> get_pending(const std::string& bot_id, const std::string& user_id) const;
  void clear_pending(const std::string& bot_id, const std::string& user_id);

  void set_task_owner(int64_t task_id, std::string bot_id, std::string user_id);
  std::optional<TaskOwner> owner_of_task(int64_t task_id) const;
  void clear_task_owner(int64_t task_id);

  // Adds every session's task from the store, keeping owners set since; a failed read is
  // logged and leaves the map as it was. Takes the store lock, then the owner lock.
  void rebuild_owner(const store::StoreHandle& db);

 private:
  mutable std::mutex pending_mu_;
  std::map<std::pair<std::string, std::string>, BotPending> pending_;
  mutable std::mutex owner_mu_;
  std::map<int64_t, TaskOwner> owners_;
};

std::shared_ptr<BotSessionState> new_bot_session_state();

}  // namespace tw::bots
