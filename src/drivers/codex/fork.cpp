// Forking a Codex task's thread into a new task, and rolling its own thread back in
// place so that a message can be edited and sent again. Both run on a short-lived
// app-server started for the task's launch in the task's folder.
#include <boost/asio/awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/codex/codex.h"
#include "git/checkpoint.h"
#include "store/task_family_config.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::codex {

namespace asio = boost::asio;

namespace {

std::string task_str(int64_t id) { return std::to_string(id); }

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

TransientOptions transient_options(dispatch::App& app, state::AppState& st, const store::Task& task,
                                   std::string cwd) {
  TransientOptions o;
  o.app = &app;
  o.store = *st.db;
  o.guard = app.try_state<platform::OrphanGuard>();
  o.data_dir = st.data_dir;
  o.launch = prepare_codex_relay_for_task(app, st, task);
  o.cwd = std::move(cwd);
  return o;
}

// Checkpoints after `ordinal` belong to turns that no longer exist. Best effort.
void prune_checkpoints(state::AppState& st, int64_t task_id, uint32_t ordinal) {
  try {
    git::prune_checkpoints_after(git::checkpoint_git_dir(st.data_dir, task_id), ordinal);
  } catch (const std::exception& e) {
    log_line("[fork]", "task " + task_str(task_id) + " prune checkpoints failed: " + e.what());
  }
}

}  // namespace

asio::awaitable<store::Task> CodexAgent::fork_to_new_session(dispatch::App& app, state::AppState& st,
                                                             store::Task source, uint32_t through) {
  if (!app.try_state<CodexDriver>()) {
    throw driver::family_unavailable(store::CliKind::kCodex, "fork_task_to_new_session");
  }
  const int64_t task_id = source.id;
  CodexPlace p = require_codex_place(st, task_id);
  TransientOptions options = transient_options(app, st, p.task, p.cwd);
  std::string forked = co_await codex_fork_thread_transient(std::move(options), p.thread, through);
  store::Task created;
  {
    auto conn = st.db->lock();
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
  co_return created;
}

asio::awaitable<void> CodexAgent::fork_at_user_message(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                                       uint32_t n) {
  auto d = app.try_state<CodexDriver>();
  if (!d) throw driver::family_unavailable(store::CliKind::kCodex, "fork_session_at_user_message");
  const int64_t task_id = task.task_id;
  CodexPlace p = require_codex_place(st, task_id);
  // No live server may hold the thread while it is rolled back.
  co_await d->stop_codex_process(task_id);
  {
    auto conn = st.db->lock();
    p.task = store::get_task(*conn, task_id);
  }
  TransientOptions options = transient_options(app, st, p.task, p.cwd);
  co_await codex_rollback_thread_transient(std::move(options), p.thread, n);
  prune_checkpoints(st, task_id, n);
  log_line("[fork]", "codex task " + task_str(task_id) + " in-place rollback thread " + p.thread +
                         " to ordinal=" + std::to_string(n));
}

}  // namespace tw::codex
