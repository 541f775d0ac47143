// Forking a task into a new task through a user message, and rolling a task's own session
// back to just before a user message so that it can be edited and sent again.
#include "drivers/pi/pi.h"
#include "git/git.h"
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds {

namespace fs = std::filesystem;

namespace detail {
namespace {

constexpr std::string_view kHermesNoRewind = "Hermes 暂不支持编辑重发/分叉(协议无回滚能力)";
constexpr std::string_view kKimiNoRewind = "Kimi Code 暂不支持编辑重发/分叉(协议无回滚能力)";
constexpr std::string_view kPiNoRewind =
    "Pi 对话已使用 JSONL RPC；会话树分叉尚未接入，请先在 Pi 中开启新会话";

std::string task_str(int64_t id) { return std::to_string(id); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Checkpoints after `ordinal` belong to turns that no longer exist. Best effort.
void prune_checkpoints(state::AppState& st, int64_t task_id, uint32_t ordinal) {
  try {
    git::prune_checkpoints_after(git::checkpoint_git_dir(st.data_dir, task_id), ordinal);
  } catch (const std::exception& e) {
    log_line("[fork]", "task " + task_str(task_id) + " prune checkpoints failed: " + e.what());
  }
}

// The working folder and thread of a Codex task, checked before anything starts.
struct CodexPlace {
  store::Task task;
  std::string cwd;
  std::string thread;
};

CodexPlace require_codex_place(state::AppState& st, int64_t task_id) {
  auto conn = st.db->lock();
  CodexPlace p;
  p.task = store::get_task(*conn, task_id);
  std::optional<std::string> workspace;
  for (auto& w : store::list_workspaces(*conn)) {
    if (w.id == p.task.workspace_id) workspace = std::move(w.path);
  }
  if (!workspace) throw AppError::not_found("workspace for task " + task_str(task_id));
  p.cwd = p.task.worktree_path ? *p.task.worktree_path : *workspace;
  if (!p.task.codex_thread_id) throw AppError::not_found("no codex thread for task " + task_str(task_id));
  p.thread = *p.task.codex_thread_id;
  return p;
}

asio::awaitable<Json> fork_codex_task(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                      const TaskCmdsHooks& hooks, int64_t task_id, uint32_t through) {
  if (!hooks.codex_fork_thread) throw family_unavailable(store::CliKind::kCodex, "fork_task_to_new_session");
  CodexPlace p = require_codex_place(*st, task_id);
  std::string forked = co_await hooks.codex_fork_thread(p.task, p.cwd, p.thread, through);
  store::Task created;
  {
    auto conn = st->db->lock();
    // The row, its thread and its Codex settings appear together or not at all.
    store::in_transaction(*conn, [&] {
      created = store::insert_task(*conn, p.task.workspace_id, p.task.title + "（分叉）", p.task.model,
                                   p.task.effort, p.task.permission_mode, store::CliKind::kCodex, std::nullopt,
                                   std::nullopt);
      store::set_codex_thread_id(*conn, created.id, forked);
      store::set_codex_config(*conn, created.id, p.task.codex_effort, p.task.codex_approval);
      store::set_codex_model(*conn, created.id, p.task.codex_model, p.task.codex_provider_id,
                             p.task.codex_provider_model);
    });
    created = store::get_task(*conn, created.id);
  }
  log_line("[fork-new]", "codex task " + task_str(task_id) + " -> new task " + task_str(created.id) + " thread " +
                             forked);
  (void)app;
  co_return task_json(created);
}

// A Pi task: its session file is copied through user message N into a new file beside
// it, which the new task's first send resumes.
asio::awaitable<Json> fork_pi_task(dispatch::App* app, std::shared_ptr<state::AppState> st, int64_t task_id,
                                   uint32_t through) {
  std::optional<std::string> stored;
  {
    auto conn = st->db->lock();
    stored = pi::pi_session_path_get(*conn, task_id);
  }
  auto source = pi::path_if_exists(stored);
  if (!source) throw AppError::not_found("no pi session for task " + task_str(task_id));
  auto copy = [file = *source, through] { return pi::fork_pi_session_file(file, through).string(); };
  std::string forked = co_await on_blocking(*app, copy);

  store::Task created;
  bool committed = false;
  try {
    auto conn = st->db->lock();
    store::Task src = store::get_task(*conn, task_id);
    // The row, its session file and its Pi settings appear together or not at all.
    store::in_transaction(*conn, [&] {
      created = store::insert_task(*conn, src.workspace_id, src.title + "（分叉）", src.model, src.effort,
                                   src.permission_mode, store::CliKind::kPi, std::nullopt, std::nullopt);
      pi::pi_session_path_set(*conn, created.id, forked);
      store::set_pi_config(*conn, created.id, src.pi_provider, src.pi_model, src.pi_thinking);
    });
    committed = true;
    created = store::get_task(*conn, created.id);
  } catch (...) {
    // No task points at the copy when the rows did not land.
    if (!committed) remove_quietly(forked);
    throw;
  }
  log_line("[fork-new]", "pi task " + task_str(task_id) + " -> new task " + task_str(created.id) + " session " +
                             forked);
  co_return task_json(created);
}

asio::awaitable<Json> rewind_codex_task(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                        const TaskCmdsHooks& hooks, int64_t task_id, uint32_t n) {
  if (!hooks.codex_rollback_thread || !hooks.stop_codex_process) {
    throw family_unavailable(store::CliKind::kCodex, "fork_session_at_user_message");
  }
  CodexPlace p = require_codex_place(*st, task_id);
  // No live server may hold the thread while it is rolled back.
  co_await hooks.stop_codex_process(task_id);
  {
    auto conn = st->db->lock();
    p.task = store::get_task(*conn, task_id);
  }
  co_await hooks.codex_rollback_thread(p.task, p.cwd, p.thread, n);
  prune_checkpoints(*st, task_id, n);
  log_line("[fork]", "codex task " + task_str(task_id) + " in-place rollback thread " + p.thread +
                         " to ordinal=" + std::to_string(n));
  (void)app;
  co_return nullptr;
}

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
  if (source.cli_kind == store::CliKind::kHermes) throw AppError::invalid(std::string(kHermesNoRewind));
  if (source.cli_kind == store::CliKind::kKimi) throw AppError::invalid(std::string(kKimiNoRewind));
  if (source.cli_kind == store::CliKind::kCodex) co_return co_await fork_codex_task(app, st, hooks, task_id, through);
  if (source.cli_kind == store::CliKind::kOpencode) co_return co_await fork_opencode_task(app, st, task_id, through);
  if (source.cli_kind == store::CliKind::kPi) co_return co_await fork_pi_task(app, st, task_id, through);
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
  switch (task.cli_kind) {
    case store::CliKind::kPi: throw AppError::invalid(std::string(kPiNoRewind));
    case store::CliKind::kHermes: throw AppError::invalid(std::string(kHermesNoRewind));
    case store::CliKind::kKimi: throw AppError::invalid(std::string(kKimiNoRewind));
    case store::CliKind::kCodex: co_return co_await rewind_codex_task(app, st, hooks, task_id, n);
    case store::CliKind::kOpencode: co_return co_await rewind_opencode_task(app, st, task_id, n);
    default: throw family_unavailable(task.cli_kind, "fork_session_at_user_message");
  }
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
