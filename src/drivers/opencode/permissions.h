// The permission requests OpenCode's servers asked for each task, kept until they are
// answered, settled in another client, timed out or forgotten. One object per program,
// made when the room registers its agent and shared by the agent (which answers readers
// outside the family) and the driver (which records and answers the requests).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tw::opencode {

// Safe from any thread: each call holds the lock for one short step, never across a wait.
class OpencodePermissions {
 public:
  OpencodePermissions();
  ~OpencodePermissions();

  // A request the server asked: the session that asked it, and its permission_request
  // record in the window's pending-interaction form.
  void record(int64_t task_id, const std::string& request_id, std::string session_id, nlohmann::json record);
  // The session that asked the request; none when the request is not pending.
  std::optional<std::string> asking_session(int64_t task_id, const std::string& request_id) const;
  // Removes the request; true when it was still pending. Whoever takes it owns its end.
  bool take(int64_t task_id, const std::string& request_id);
  // Drops every request of the task, so no later answer reaches a session that no longer
  // waits.
  void forget(int64_t task_id);
  // The task's pending records, oldest first.
  std::vector<nlohmann::json> pending(int64_t task_id) const;
  // The last of them; none when the task has none.
  std::optional<nlohmann::json> last(int64_t task_id) const;

 private:
  mutable std::mutex mu_;
  std::map<int64_t, std::map<std::string, std::string>> sessions_;  // task → request id → asking session
  std::map<int64_t, std::vector<nlohmann::json>> records_;          // task → records, oldest first
};

}  // namespace tw::opencode
