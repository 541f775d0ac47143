// Forking a Claude Code or Qoder task into a new task through a user message, and
// rolling a task's own session back to just before a user message so that it can be
// edited and sent again. Both work on the CLI's session files.
#include <uuid/uuid.h>

#include "base/core/core.h"
#include "dispatch/blocking.h"
#include "dispatch/state.h"
#include "drivers/claude/claude.h"
#include "drivers/claude/session_place.h"
#include "git/checkpoint.h"
#include "session/sidecar.h"
#include "store/task_family_config.h"

namespace tw::claude {

namespace {

using detail::read_session_place;
using detail::SessionPlace;

std::string new_session_id() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

std::string task_str(int64_t id) { return std::to_string(id); }

// The place of a session that is about to be copied or cut.
SessionPlace require_session_place(state::AppState& st, int64_t task_id) {
  auto conn = st.db->lock();
  SessionPlace p = read_session_place(*conn, task_id);
  if (!p.session_id) throw AppError::not_found("no claude session for task " + task_str(task_id));
  if (!p.workspace) throw AppError::not_found("workspace for task " + task_str(task_id));
  return p;
}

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

// Cut the transcript before user message N, or start afresh when N is the first message
// or never reached the transcript.
void rewind_claude_session(state::AppState& st, const SessionPlace& p, uint32_t n) {
  const int64_t id = p.task.id;
  session::SessionFiles files = session::claude_session_files(p.qoder, p.cwd, *p.session_id);
  const char* reason = nullptr;
  if (n == 0) reason = "edit-first-message (full reset)";
  else if (n >= session::count_user_messages(files.transcript)) reason = "ghost-message recovery";

  if (reason) {
    log_line("[fork]", "task " + task_str(id) + " " + reason + ": ordinal=" + std::to_string(n) +
                           ", reset session_id and truncate sidecar");
    try {
      session::truncate_sidecar_from_ordinal(files.sidecar, n);
    } catch (const std::exception& e) {
      log_line("[fork]", "task " + task_str(id) + " truncate_sidecar_from_ordinal failed: " + e.what());
    }
    {
      auto conn = st.db->lock();
      store::clear_session_id_for_kind(*conn, id, p.task.cli_kind);
    }
    prune_checkpoints(st, id, n);
    return;
  }

  session::RewindOutcome cut = session::rewind_transcript(files.transcript, n);
  log_line("[fork]", "task " + task_str(id) + " ordinal=" + std::to_string(n) + " backup=" +
                         cut.backup_path.string() +
                         " kept_tool_use_ids=" + std::to_string(cut.kept_tool_use_ids.size()));
  try {
    size_t renamed = session::cleanup_orphan_subagents(files.subagents_dir, cut.kept_tool_use_ids);
    if (renamed > 0) {
      log_line("[fork]", "task " + task_str(id) + " renamed " + std::to_string(renamed) +
                             " orphan subagent file(s)");
    }
  } catch (const std::exception& e) {
    log_line("[fork]", "task " + task_str(id) + " cleanup_orphan_subagents failed: " + e.what());
  }
  prune_checkpoints(st, id, n);
}

}  // namespace

asio::awaitable<store::Task> ClaudeAgent::fork_to_new_session(dispatch::App& app, state::AppState& st,
                                                              store::Task source, uint32_t through) {
  const int64_t task_id = source.id;
  SessionPlace p = require_session_place(st, task_id);
  const std::string new_id = new_session_id();
  // The new task works in the workspace folder: it has no worktree of its own.
  session::SessionFiles from = session::claude_session_files(p.qoder, p.cwd, *p.session_id);
  session::SessionFiles to = session::claude_session_files(p.qoder, p.workspace->path, new_id);

  auto copy = [from, to, through, task_id] {
    try {
      session::fork_claude_session_files(from, to, through);
    } catch (const std::exception& e) {
      remove_quietly(to.transcript);
      remove_quietly(to.sidecar);
      remove_quietly(to.subagents_dir);
      log_line("[fork-new]", "task " + task_str(task_id) + " copy failed: " + e.what());
      throw;
    }
  };
  co_await dispatch::on_blocking(app, copy);

  store::Task created;
  {
    auto conn = st.db->lock();
    // The row and its session reference appear together or not at all.
    store::in_transaction(*conn, [&] {
      created = store::insert_task(*conn, p.task.workspace_id, p.task.title + "（分叉）",
                                   p.task.model, p.task.effort, p.task.permission_mode,
                                   p.task.cli_kind, std::nullopt, std::nullopt);
      if (p.qoder) store::set_qoder_session_id(*conn, created.id, new_id);
      else store::set_claude_session_id(*conn, created.id, new_id);
      if (p.task.provider_id || p.task.provider_model) {
        store::update_task_model_config(*conn, created.id, p.task.model, p.task.effort,
                                        p.task.permission_mode, p.task.provider_id,
                                        p.task.provider_model);
      }
    });
    created = store::get_task(*conn, created.id);
  }
  log_line("[fork-new]", "task " + task_str(task_id) + " -> new task " + task_str(created.id) +
                             " session " + new_id);
  co_return created;
}

asio::awaitable<void> ClaudeAgent::fork_at_user_message(dispatch::App& app, state::AppState& st,
                                                        driver::TaskRef task, uint32_t n) {
  auto driver = app.try_state<ClaudeDriver>();
  if (!driver) throw driver::family_unavailable(CliKind::kClaude, "fork_session_at_user_message");
  SessionPlace p = require_session_place(st, task.task_id);
  // No live process may hold or append to the session while it is cut.
  co_await driver->stop_claude_process(task.task_id);
  state::AppState* state = &st;
  auto rewind = [state, p, n] { rewind_claude_session(*state, p, n); };
  co_await dispatch::on_blocking(app, rewind);
}

}  // namespace tw::claude
