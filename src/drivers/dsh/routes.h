// Routing. A dsh session belongs to a task; a sub-agent session reaches the task of its
// parent session, and its output is filed under the tool call that spawned it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tw::dsh {

struct DshRoutes {
  std::map<std::string, int64_t> sessions;                  // session id -> task id
  std::map<std::string, std::string> subagent_parents;      // sub-agent session -> parent session
  std::map<std::string, std::string> subagent_tool_calls;   // sub-agent session -> spawning call id
  std::map<int64_t, std::string> pending_subagent_call;     // task id -> latest subagent call id
};

// Only one level of parenthood is followed: a sub-agent of a sub-agent reaches no task.
std::optional<int64_t> resolve_dsh_task(const DshRoutes& routes, std::string_view session_id);

// The live session table of a running server: session id -> task id, read as a whole
// copy by the event streams, written when a task starts or resumes a session.
class DshSessionTable {
 public:
  void bind(std::string session_id, int64_t task_id);
  std::map<std::string, int64_t> copy() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, int64_t> map_;
};
// Records that `session_id`'s events go to `task_id` (an earlier binding is replaced).
void bind_dsh_session_task(DshSessionTable& table, std::string session_id, int64_t task_id);

}  // namespace tw::dsh
