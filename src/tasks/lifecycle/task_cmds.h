// The task lifecycle commands: workspaces and tasks, loading a task's history, forking and
// rolling back its session, workflow runs and last usage, send targets, code checkpoints,
// and stopping or interrupting a turn. Command bodies reach the backend through
// state::AppState and, for the subsystems that plug in later, through TaskCmdsHooks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/core/asio_fwd.h"
#include "dispatch/app.h"
#include "dispatch/dispatcher.h"
#include "dispatch/state.h"
#include "store/workspaces.h"

namespace tw::task_cmds {

// Registers the 18 commands of this room.
void register_commands(dispatch::Dispatcher& d);

// What other subsystems lend these commands. Registered once at set-up as managed state
// (app.manage(std::make_shared<TaskCmdsHooks>(...))); an absent record or an empty member
// means that subsystem is not there.
struct TaskCmdsHooks {
  // The terminal (TUI) mode holds the task: stop, fork, roll back and restore refuse.
  // Empty: no task is ever held.
  std::function<bool(int64_t task_id)> tui_holds_task;
};

// Stops the task's turn through its family's driver (the body of `stop_task`, also the
// bots' "/停止", a group chat's member tasks and the board before it deletes a card's task).
// Refuses while the terminal mode holds the task.
Awaitable<nlohmann::json> stop_task(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                    int64_t task_id);

// A folder checked for use as a workspace.
struct InspectedDir {
  std::string path;  // absolute; otherwise as given (not normalised)
  std::string name;  // the last component, or "workspace" when there is none usable
  bool git_detected = false;
};
// NotFound "path {path}" when the folder cannot be examined, Invalid "not a directory:
// {path}" for anything else than a folder (links followed).
InspectedDir inspect_workspace_dir(const std::string& path);

// The workspace of a lookup, or NotFound "workspace".
store::Workspace require_workspace(const std::optional<store::Workspace>& found);

}  // namespace tw::task_cmds
