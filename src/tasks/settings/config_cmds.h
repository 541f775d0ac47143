// The task configuration commands: per-task model and family settings (with the shared
// task-setting sequence), title/pin/unread/archive, worktree binding, deleting tasks and
// workspaces, agent CLI settings, and moving the data and attachment directories.
// The live effects on agent processes, the TUI mode and the remote bridge go through the
// slots of `Hooks`, which the owning subsystems fill at set-up; an empty slot means the
// subsystem is absent (no live process, no TUI session, no paired device).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/dispatch.h"
#include "platform/bootstrap.h"
#include "store/store.h"

namespace tw::config_cmds {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Everything these commands need from subsystems that own live processes or sessions.
// Slots are filled once at set-up, before the first call; they are then only read.
struct Hooks {
  // ---- Terminal and TUI mode
  // Ends the task's TUI mode when one is active. Reads the store itself: never called
  // with the store lock held.
  std::function<void(int64_t task_id)> end_task_tui_if_active;
  // Takes every terminal of the workspace out of the registry and kills it.
  std::function<void(int64_t workspace_id)> kill_workspace_terminals;

  // ---- Remote bridge: sends paired devices that follow the task its new summary.
  std::function<void(int64_t task_id)> bridge_push_task_updated;

  // ---- Codex, OpenCode: end (or abort) the task's live agent.
  std::function<asio::awaitable<void>(int64_t task_id)> stop_codex_process;
  std::function<asio::awaitable<void>(int64_t task_id)> stop_opencode_task;

  // ---- Pi
  // Makes sure the next Pi turn runs in a new process (stops it, or flags a busy one).
  std::function<asio::awaitable<void>(int64_t task_id)> invalidate_pi_process;
  std::function<asio::awaitable<void>(int64_t task_id)> stop_pi_process;
  // Sends set_model / set_thinking_level to an idle live process (flags a busy one stale).
  // Throws AppError when Pi refuses; the caller then invalidates the process.
  std::function<asio::awaitable<void>(int64_t task_id, std::optional<std::string> provider,
                                      std::optional<std::string> model,
                                      std::optional<store::PiThinkingLevel> thinking)>
      pi_apply_task_settings;

  // ---- ACP families (Kimi Code, Hermes)
  // session/set_config_option on the task's live session: true when applied (also: no
  // live process, no session yet, "stopped"), false when not applied. Throws when the
  // request cannot be written; callers treat that as not applied.
  std::function<asio::awaitable<bool>(int64_t task_id, std::string config_id, std::string value)>
      acp_set_config_option;
  std::function<asio::awaitable<void>(int64_t task_id)> stop_acp_process;
  // The live session's recorded "configOptions", none without a live process.
  std::function<asio::awaitable<std::optional<Json>>(int64_t task_id)> acp_config_options;
  // Points Hermes' own record of the session at a provider model. Empty: the built-in
  // editor of Hermes' state.db (hermes_set_session_model below).
  std::function<void(const std::string& session_id, const std::string& base_url,
                     const std::string& model)>
      hermes_set_session_model;

  // ---- Folders: the application's default data and configuration folders.
  // Empty: bootstrap::AppFolders::from_environment().
  std::function<bootstrap::AppFolders()> app_folders;
};

// The hooks managed by `app`, created empty on first use. Fill them at set-up.
Hooks& hooks(dispatch::App& app);

// Registers the readers of the 42 task configuration commands.
void register_commands(dispatch::Dispatcher& d);

// True when the two rows differ in family or, for the same family, in one of that
// family's launch settings (the settings a TUI session was started with).
bool task_config_changed(const store::Task& before, const store::Task& after);

// Opens `<hermes home>/state.db` and points the session at the provider model
// ("custom" provider, chat completions). Throws AppError: Io when the database cannot be
// opened or the statement fails, NotFound "hermes 会话不存在: {id}" when no row matched.
void hermes_set_session_model(const std::filesystem::path& state_db, const std::string& session_id,
                              const std::string& base_url, const std::string& model);

}  // namespace tw::config_cmds
