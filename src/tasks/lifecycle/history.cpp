// load_history: a task's conversation read back from its agent's own session record.
#include "drivers/claude/claude.h"
#include "platform/platform.h"
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds {

namespace detail {
namespace {

std::string task_tag(int64_t id) { return "task " + std::to_string(id); }

// The history of a Claude Code or Qoder task; an absent workspace or session is an empty
// history, not an error. Blocking: call it on the blocking pool.
std::vector<session::HistoryEntry> load_claude_history(state::AppState& st,
                                                       const TaskCmdsHooks& hooks,
                                                       int64_t task_id) {
  SessionPlace p;
  {
    auto conn = st.db->lock();
    p = read_session_place(*conn, task_id);
  }
  if (!p.workspace) {
    log_line("[load_history]", task_tag(task_id) + ": workspace missing");
    return {};
  }
  if (!p.session_id) {
    log_line("[load_history]", task_tag(task_id) + ": no claude_session_id");
    return {};
  }
  session::CommandNames known;
  if (hooks.palette_commands) known = hooks.palette_commands(p.cwd, p.qoder);
  auto entries = session::read_claude_session_history(p.qoder, p.cwd, *p.session_id, known);
  if (entries.empty()) {
    log_line("[load_history]", task_tag(task_id) + ": history empty (missing file or empty parse)");
  }
  return entries;
}


}  // namespace

asio::awaitable<dispatch::Reply> load_history(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                   int64_t task_id) {
  store::Task task;
  {
    auto conn = st->db->lock();
    task = store::get_task(*conn, task_id);
  }
  if (auto d = driver::find_driver(*app, task.cli_kind)) {
    driver::TaskRef ref{task_id, task.cli_kind};
    co_return history_json(co_await d->load_history(*app, *st, ref));
  }
  switch (task.cli_kind) {
    case store::CliKind::kClaude:
    case store::CliKind::kQoder: {
      TaskCmdsHooks hooks = hooks_of(*app);
      // Written out where it was read: the entries die on the blocking pool, and the
      // answer (often many megabytes) leaves as the text the window receives.
      auto read = [st, hooks, task_id] { return history_json(load_claude_history(*st, hooks, task_id)); };
      dispatch::Reply answer = co_await on_blocking(*app, read);
      co_return answer;
    }
    case store::CliKind::kOpencode:
    case store::CliKind::kCodex:
    case store::CliKind::kKimi:
    case store::CliKind::kHermes:
    case store::CliKind::kDsh:
    case store::CliKind::kPi:
      break;  // served by its driver when one is registered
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
