// The task configuration commands: per-task model and family settings (with the shared
// task-setting sequence), title/pin/unread/archive, worktree binding, deleting tasks and
// workspaces, agent CLI settings, and moving the data and attachment directories.
// The live effects on agent processes, the TUI mode and the remote bridge go through the
// slots of `Hooks`, which the owning subsystems fill at set-up; an empty slot means the
// subsystem is absent (no live process, no TUI session, no paired device).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "drivers/driver/task_settings.h"
#include "platform/bootstrap.h"
#include "store/tasks.h"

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

  // ---- Folders: the application's default data and configuration folders.
  // Empty: bootstrap::AppFolders::from_environment().
  std::function<bootstrap::AppFolders()> app_folders;
};

// The hooks managed by `app`, created empty on first use. Fill them at set-up.
Hooks& hooks(dispatch::App& app);

// Registers the readers of the 42 task configuration commands.
void register_commands(dispatch::Dispatcher& d);

// True when the two rows differ in family or, for the same family, in one of that
// family's launch settings (the settings a TUI session was started with), as the family's
// settings registered in `app` name them.
bool task_config_changed(dispatch::App& app, const store::Task& before, const store::Task& after);

// The shared task-setting sequence, for the families' own setting commands.
driver::SettingSteps setting_steps();
// Registers each family's own setting commands, run in the shared sequence.
void register_family_setting_commands(dispatch::Dispatcher& d,
                                      const std::vector<std::shared_ptr<const driver::FamilySettings>>& families);

}  // namespace tw::config_cmds
