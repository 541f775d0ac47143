// Stopping a turn (the process ends, the unfinished prompt leaves the transcript) and
// interrupting one (the agent abandons the turn and keeps running).
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds {

namespace fs = std::filesystem;

namespace detail {
namespace {

// A Codex turn ends with its app-server; the thread stays as Codex recorded it, and the
// next send resumes it on a new server.
asio::awaitable<Json> stop_codex_task(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                      const TaskCmdsHooks& hooks, int64_t task_id) {
  if (!hooks.stop_codex_process) throw family_unavailable(store::CliKind::kCodex, "stop_task");
  co_await hooks.stop_codex_process(task_id);
  {
    auto conn = st->db->lock();
    store::set_task_status(*conn, task_id, store::TaskStatus::kIdle);
  }
  emit_task_status(*app, task_id, store::TaskStatus::kIdle);
  co_return nullptr;
}

// A Pi task: its process goes; the session file Pi wrote is kept for the next send.
asio::awaitable<Json> stop_pi_task(dispatch::App* app, std::shared_ptr<state::AppState> st, int64_t task_id,
                                   const TaskCmdsHooks& hooks) {
  if (!hooks.stop_pi_process) throw family_unavailable(store::CliKind::kPi, "stop_task");
  co_await hooks.stop_pi_process(task_id);
  {
    auto conn = st->db->lock();
    store::set_task_status(*conn, task_id, store::TaskStatus::kIdle);
  }
  emit_task_status(*app, task_id, store::TaskStatus::kIdle);
  co_return nullptr;
}

asio::awaitable<Json> stop_task(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                int64_t task_id) {
  TaskCmdsHooks hooks = hooks_of(*app);
  if (tui_holds(hooks, task_id)) throw AppError::invalid(std::string(kTuiHoldsText));
  store::CliKind kind;
  {
    auto conn = st->db->lock();
    kind = store::get_task(*conn, task_id).cli_kind;
  }
  if (auto d = driver::find_driver(*app, kind)) {
    driver::TaskRef task{task_id, kind};
    co_await d->stop(*app, *st, task);
    co_return nullptr;
  }
  if (kind == store::CliKind::kCodex) co_return co_await stop_codex_task(app, st, hooks, task_id);
  if (kind == store::CliKind::kOpencode) co_return co_await abort_opencode_task(app, st, task_id, true);
  if (kind == store::CliKind::kPi) {
    co_return co_await stop_pi_task(app, st, task_id, hooks);
  }
  if (kind == store::CliKind::kKimi || kind == store::CliKind::kHermes) {
    // The agent keeps its session on disk; the next send loads it in a new process.
    if (!hooks.stop_acp_process) throw family_unavailable(kind, "stop_task");
    co_await hooks.stop_acp_process(task_id);
    {
      auto conn = st->db->lock();
      store::set_task_status(*conn, task_id, store::TaskStatus::kIdle);
    }
    emit_task_status(*app, task_id, store::TaskStatus::kIdle);
    co_return nullptr;
  }
  throw family_unavailable(kind, "stop_task");
}

asio::awaitable<Json> interrupt_task(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                     int64_t task_id) {
  TaskCmdsHooks hooks = hooks_of(*app);
  store::CliKind kind;
  {
    auto conn = st->db->lock();
    kind = store::get_task(*conn, task_id).cli_kind;
  }
  if (auto d = driver::find_driver(*app, kind)) {
    driver::TaskRef task{task_id, kind};
    co_await d->interrupt(*app, *st, task);
    co_return nullptr;
  }
  if (kind == store::CliKind::kCodex) {
    if (!hooks.codex_interrupt) throw family_unavailable(kind, "interrupt_task");
    co_await hooks.codex_interrupt(task_id);
    co_return nullptr;
  }
  if (kind == store::CliKind::kOpencode) co_return co_await abort_opencode_task(app, st, task_id, false);
  if (kind == store::CliKind::kPi) {
    if (!hooks.pi_interrupt) throw family_unavailable(kind, "interrupt_task");
    co_await hooks.pi_interrupt(task_id);
    co_return nullptr;
  }
  if (kind == store::CliKind::kKimi || kind == store::CliKind::kHermes) {
    if (!hooks.acp_interrupt) throw family_unavailable(kind, "interrupt_task");
    co_await hooks.acp_interrupt(task_id);
    co_return nullptr;
  }
  throw family_unavailable(kind, "interrupt_task");
}

}  // namespace

void register_stop_commands(dispatch::Dispatcher& d) {
  d.on_async("stop_task", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.integer("taskId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, task_id] { return stop_task(app, st, task_id); };
  });

  d.on_async("interrupt_task", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto task_id = a.integer("taskId");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, task_id] { return interrupt_task(app, st, task_id); };
  });
}

}  // namespace detail
}  // namespace tw::task_cmds
