// Private to this room: where the session a task holds lives.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/core/core.h"
#include "drivers/claude/session_files.h"
#include "store/connection.h"
#include "store/enums.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::claude::detail {

// Where a Claude Code or Qoder session of a task lives. Read with the store locked.
struct SessionPlace {
  store::Task task;
  std::optional<store::Workspace> workspace;
  bool qoder = false;
  std::optional<std::string> session_id;  // qoder_session_id for Qoder, else claude_session_id
  // The session's working directory; set only when the workspace was found.
  std::string cwd;
};

// Throws get_task's NotFound and list_workspaces' Io.
inline SessionPlace read_session_place(store::Conn& c, int64_t task_id) {
  SessionPlace p;
  p.task = store::get_task(c, task_id);
  for (auto& w : store::list_workspaces(c)) {
    if (w.id == p.task.workspace_id) {
      p.workspace = std::move(w);
      break;
    }
  }
  p.qoder = p.task.cli_kind == store::CliKind::kQoder;
  p.session_id = p.qoder ? p.task.qoder_session_id : p.task.claude_session_id;
  if (p.workspace) {
    std::optional<std::string_view> worktree, session;
    if (p.task.worktree_path) worktree = *p.task.worktree_path;
    if (p.session_id) session = *p.session_id;
    p.cwd = session::locate_session_transcript(p.qoder, worktree, p.workspace->path, session);
  }
  return p;
}

}  // namespace tw::claude::detail
