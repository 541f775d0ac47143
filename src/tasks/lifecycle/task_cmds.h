// The task lifecycle commands: workspaces and tasks, loading a task's history, forking and
// rolling back its session, workflow runs and last usage, send targets, code checkpoints,
// and stopping or interrupting a turn. Command bodies reach the backend through
// state::AppState and, for the subsystems that plug in later, through TaskCmdsHooks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "session/session.h"
#include "store/store.h"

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
  // The Codex driver: stop ends the task's app-server tree (declining waiting approvals);
  // interrupt declines them and asks the server to interrupt the turn. Empty: not built.
  std::function<boost::asio::awaitable<void>(int64_t task_id)> stop_codex_process;
  std::function<boost::asio::awaitable<void>(int64_t task_id)> codex_interrupt;
  // Codex threads changed on a short-lived app-server started for the task's launch in
  // `cwd`: a fork that keeps the turns through user ordinal N (the new thread id), and a
  // rollback in place to the first N turns. Empty: not built.
  std::function<boost::asio::awaitable<std::string>(store::Task task, std::string cwd, std::string thread,
                                                    uint32_t through)>
      codex_fork_thread;
  std::function<boost::asio::awaitable<void>(store::Task task, std::string cwd, std::string thread, uint32_t keep)>
      codex_rollback_thread;
  // The Pi driver: stop ends the task's process (nothing without one); interrupt writes
  // "abort" and stops the process when the turn does not settle within 3 seconds.
  std::function<boost::asio::awaitable<void>(int64_t task_id)> stop_pi_process;
  std::function<boost::asio::awaitable<void>(int64_t task_id)> pi_interrupt;
  // The ACP driver (Kimi Code, Hermes): stop ends the task's agent (nothing without one);
  // interrupt sends session/cancel and stops the agent when the turn does not end within
  // 3 seconds.
  std::function<boost::asio::awaitable<void>(int64_t task_id)> stop_acp_process;
  std::function<boost::asio::awaitable<void>(int64_t task_id)> acp_interrupt;
};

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
