// Forking a task into a new task through a user message, and rolling a task's own session
// back to just before a user message so that it can be edited and sent again.
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds {

namespace detail {
namespace {

asio::awaitable<dispatch::Reply> fork_task_to_new_session(dispatch::App* app,
                                                          std::shared_ptr<state::AppState> st,
                                                          int64_t task_id, uint32_t through) {
  TaskCmdsHooks hooks = hooks_of(*app);
  if (tui_holds(hooks, task_id)) throw AppError::invalid(std::string(kTuiHoldsText));
  store::Task source;
  {
    auto conn = st->db->lock();
    source = store::get_task(*conn, task_id);
  }
  if (auto d = driver::find_driver(*app, source.cli_kind)) {
    co_return task_json(co_await d->fork_to_new_session(*app, *st, source, through));
  }
  throw family_unavailable(source.cli_kind, "fork_task_to_new_session");
}

asio::awaitable<Json> fork_session_at_user_message(dispatch::App* app,
                                                   std::shared_ptr<state::AppState> st,
                                                   int64_t task_id, uint32_t n) {
  TaskCmdsHooks hooks = hooks_of(*app);
  if (tui_holds(hooks, task_id)) throw AppError::invalid(std::string(kTuiHoldsText));
  store::Task task;
  {
    auto conn = st->db->lock();
    task = store::get_task(*conn, task_id);
  }
  if (auto d = driver::find_driver(*app, task.cli_kind)) {
    driver::TaskRef ref{task_id, task.cli_kind};
    co_await d->fork_at_user_message(*app, *st, ref, n);
    co_return nullptr;
  }
  throw family_unavailable(task.cli_kind, "fork_session_at_user_message");
}

}  // namespace

void register_fork_commands(dispatch::Dispatcher& d) {
  d.on_async("fork_task_to_new_session", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.integer("taskId");
    auto through = a.u32("throughUserOrdinal");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, task_id, through] { return fork_task_to_new_session(app, st, task_id, through); };
  });

  d.on_async("fork_session_at_user_message", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.integer("taskId");
    auto n = a.u32("userMessageIndex");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, task_id, n] { return fork_session_at_user_message(app, st, task_id, n); };
  });
}

}  // namespace detail
}  // namespace tw::task_cmds
