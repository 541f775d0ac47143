// Stop and interrupt of an OpenCode task: the server keeps running; the task's session is
// asked to abort, and OpenCode's report of the end finishes the running turn.
#include "drivers/opencode/opencode.h"
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds::detail {

asio::awaitable<Json> abort_opencode_task(dispatch::App* app, std::shared_ptr<state::AppState> st, int64_t task_id,
                                          bool stop) {
  auto driver = app->try_state<opencode::OpencodeDriver>();
  if (!driver) throw family_unavailable(store::CliKind::kOpencode, stop ? "stop_task" : "interrupt_task");
  std::string cwd;
  {
    auto conn = st->db->lock();
    cwd = opencode::opencode_task_dir(*conn, task_id);
  }
  co_await driver->abort_opencode_session(task_id, cwd);
  {
    std::lock_guard lock(st->opencode_permission_sessions.mu);
    st->opencode_permission_sessions.map.erase(task_id);
  }
  {
    std::lock_guard lock(st->opencode_pending_permissions.mu);
    st->opencode_pending_permissions.map.erase(task_id);
  }
  if (stop) {
    {
      auto conn = st->db->lock();
      store::set_task_status(*conn, task_id, store::TaskStatus::kIdle);
    }
    emit_task_status(*app, task_id, store::TaskStatus::kIdle);
  }
  co_return nullptr;
}

}  // namespace tw::task_cmds::detail
