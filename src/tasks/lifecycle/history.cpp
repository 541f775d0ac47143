// load_history: a task's conversation read back from its agent's own session record.
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds {

namespace detail {

asio::awaitable<dispatch::Reply> load_history(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                   int64_t task_id) {
  store::Task task;
  {
    auto conn = st->db->lock();
    task = store::get_task(*conn, task_id);
  }
  if (auto d = driver::find_driver(*app, task.cli_kind)) {
    driver::TaskRef ref{task_id, task.cli_kind};
    auto entries = co_await d->load_history(*app, *st, ref);
    // Written out on the blocking pool: the entries die there, and the answer (often many
    // megabytes) leaves as the text the window receives.
    auto write = [entries = std::move(entries)]() mutable { return history_json(std::move(entries)); };
    dispatch::Reply answer = co_await on_blocking(*app, std::move(write));
    co_return answer;
  }
  // The family's session exists, but its reader belongs to a driver this build lacks.
  throw family_unavailable(task.cli_kind, "load_history");
}

void register_history_commands(dispatch::Dispatcher& d) {
  d.on_async("load_history", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.integer("taskId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [task_id, st, app] { return load_history(app, st, task_id); };
  });
}

}  // namespace detail
}  // namespace tw::task_cmds
