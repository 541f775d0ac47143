// The code checkpoint commands: list a task's checkpoints, compare one with the task's
// folder, and put the folder back as it was.
#include "base/core/core.h"
#include "git/checkpoint.h"
#include "git/file_change.h"
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds {

namespace fs = std::filesystem;

namespace detail {
namespace {

// The folder the task's agent works in: its worktree or workspace, or the agent's own
// worktree below the workspace when the family's driver finds the session moved there.
std::string load_checkpoint_context(dispatch::App& app, state::AppState& st, int64_t task_id) {
  store::Task task;
  std::optional<store::Workspace> workspace;
  {
    auto conn = st.db->lock();
    task = store::get_task(*conn, task_id);
    workspace = find_workspace(store::list_workspaces(*conn), task.workspace_id);
  }
  if (!workspace) throw AppError::not_found("workspace for task " + std::to_string(task_id));
  if (auto d = driver::find_driver(app, task.cli_kind)) return d->session_folder(task, workspace->path);
  return task.worktree_path.value_or(workspace->path);
}

fs::path repo_of(const state::AppState& st, int64_t task_id) {
  return git::checkpoint_git_dir(st.data_dir, task_id);
}

}  // namespace

void register_checkpoint_commands(dispatch::Dispatcher& d) {
  d.on_blocking("list_code_checkpoint_ordinals", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto task_id = a.integer("taskId");
    auto& st = a.state<state::AppState>("state");
    return [task_id, &st] {
      auto ordinals = git::list_checkpoint_ordinals(repo_of(st, task_id));
      Json out = Json::array();
      for (uint32_t n : ordinals) out.push_back(n);
      return out;
    };
  });

  // Both comparisons answer the store's own reading, from the current files to the
  // checkpoint: what a restore would change (a file made since is "D", one deleted since "A").
  // The edit-and-resend roll-back box lists exactly what ticking it would undo.
  d.on_blocking("code_checkpoint_diff_files", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto task_id = a.integer("taskId");
    auto ordinal = a.u32("userOrdinal");
    auto& st = a.state<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [task_id, ordinal, &st, app] {
      std::string cwd = load_checkpoint_context(*app, st, task_id);
      auto changes = git::checkpoint_diff_files(repo_of(st, task_id), cwd, ordinal);
      return Json::parse(git::git_file_changes_json(changes).dump());
    };
  });

  d.on_blocking("code_checkpoint_file_diff", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto task_id = a.integer("taskId");
    auto ordinal = a.u32("userOrdinal");
    auto path = a.text("path");
    auto& st = a.state<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [task_id, ordinal, path, &st, app] {
      std::string cwd = load_checkpoint_context(*app, st, task_id);
      return Json(git::checkpoint_file_diff(repo_of(st, task_id), cwd, ordinal, path));
    };
  });

  d.on_blocking("restore_code_checkpoint", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto task_id = a.integer("taskId");
    auto ordinal = a.u32("userOrdinal");
    auto& st = a.state<state::AppState>("state");
    TaskCmdsHooks hooks = hooks_of(a.app());
    dispatch::App* app = &a.app();
    return [task_id, ordinal, &st, hooks, app] {
      if (tui_holds(hooks, task_id)) throw AppError::invalid(std::string(kTuiHoldsText));
      std::string cwd = load_checkpoint_context(*app, st, task_id);
      git::restore_checkpoint(repo_of(st, task_id), cwd, ordinal);
      return Json(nullptr);
    };
  });
}

}  // namespace detail
}  // namespace tw::task_cmds
