// The one way from task commands and product subsystems to an agent family. Each family
// fills an AgentDriver; the registry, held as managed state and filled at set-up, hands
// out the driver of a task's CliKind. A call names the task and its family, since Kimi
// Code and Hermes share one driver.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/driver/device_commands.h"
#include "drivers/driver/one_shot.h"
#include "drivers/driver/session_files.h"
#include "platform/pty_command.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/connection.h"
#include "store/enums.h"

// Taken and returned by value through the interface only: a change to the task row
// rebuilds the families and their callers that read it, not every user of this header.
namespace tw::store {
struct Task;
struct Workspace;
}  // namespace tw::store

namespace tw::driver {

class UsageRecords;

struct TaskRef {
  int64_t task_id = 0;
  store::CliKind family = store::CliKind::kClaude;
};

// A user's answer to a permission prompt. Only the exact allow behaviours allow.
struct PermissionAnswer {
  std::string request_id;
  std::string behavior;
  std::optional<std::string> message;
  // The ACP option the window chose, when it chose one.
  std::optional<std::string> option_id;
};

// What a family's interactive CLI needs to take a task's session over in a terminal.
struct TuiLaunch {
  platform::PtyCommand command;  // its label is the family's ("claude", "codex", …)
  // The interactive CLI runs with a milder permission mode than the task asks for.
  bool permission_degraded = false;
  // Takes back what the preparation stored (a new session id) when the terminal then
  // fails to start. May be empty.
  std::function<void()> undo;
};

class AgentDriver {
 public:
  virtual ~AgentDriver() = default;

  // One user turn, after the send entry's neutral checks: returns once the agent took the
  // turn; its output and its end arrive through the family's reader. A failed send leaves
  // the task in a consistent status.
  virtual Awaitable<void> send_turn(dispatch::App& app, state::AppState& st, TaskRef task,
                                    const std::vector<session::MessagePart>& parts,
                                    const std::vector<session::DisplaySegment>& segments,
                                    std::optional<uint32_t> user_ordinal) = 0;

  // Each answer succeeds, or fails with the AppError the command reports; the prompt's
  // `interaction_resolved` event is emitted by the driver once the answer went out.
  virtual Awaitable<void> answer_permission(dispatch::App& app, TaskRef task,
                                            PermissionAnswer answer) = 0;
  virtual Awaitable<void> answer_question(dispatch::App& app, TaskRef task, std::string request_id,
                                          nlohmann::json questions, nlohmann::json answers) = 0;
  virtual Awaitable<void> discuss_question(dispatch::App& app, TaskRef task, std::string request_id,
                                           nlohmann::json questions, nlohmann::json selected) = 0;

  // stop_task and interrupt_task after the neutral checks (the TUI mode): the driver ends
  // or interrupts the turn and settles the task's status itself.
  virtual Awaitable<void> stop(dispatch::App& app, state::AppState& st, TaskRef task) = 0;
  virtual Awaitable<void> interrupt(dispatch::App& app, state::AppState& st, TaskRef task) = 0;

  // load_history: the task's conversation from the family's own session store.
  virtual Awaitable<std::vector<session::HistoryEntry>> load_history(dispatch::App& app,
                                                                     state::AppState& st,
                                                                     TaskRef task) = 0;
  // fork_task_to_new_session: the new task (its row written with its session), and
  // fork_session_at_user_message: the task repointed to a session cut before message n.
  virtual Awaitable<store::Task> fork_to_new_session(dispatch::App& app, state::AppState& st,
                                                     store::Task source, uint32_t through) = 0;
  virtual Awaitable<void> fork_at_user_message(dispatch::App& app, state::AppState& st,
                                               TaskRef task, uint32_t n) = 0;

  // A task's settings were written (`before` → `after`): the family carries the change to
  // its live process or session where it can; an error is the command's.
  virtual Awaitable<void> apply_settings_change(dispatch::App& app, state::AppState& st,
                                                TaskRef task, store::Task before,
                                                store::Task after) = 0;

  // delete_task: ends whatever the family keeps for the task. Failures are the caller's
  // to log; the deletion goes on.
  virtual Awaitable<void> clean_up_on_delete(dispatch::App& app, state::AppState& st,
                                             TaskRef task) = 0;

  // The task's next turn starts a new conversation (a group chat member's context was
  // handed over to a summary): the family forgets the session it keeps for the task outside
  // the task row, and ends a live process still holding it. The row's session ids are the
  // caller's to clear. Default: nothing (the family reads its session from the row).
  virtual Awaitable<void> start_afresh(dispatch::App& app, state::AppState& st, TaskRef task);

  // The MCP servers that `family` reads from its own files were added, changed, switched
  // or deleted. A family whose live agent read them only as it started marks each of its
  // open tasks so that the agent is started again, on the same session, before its next
  // turn; a turn under way ends as it began. Default: nothing (the agent rereads them).
  virtual void mcp_servers_changed(dispatch::App& app, store::CliKind family);

  // The live session's own list of settings it can change in place (ACP's
  // "configOptions"); none without a live session, or for a family that keeps none.
  virtual Awaitable<std::optional<nlohmann::json>> live_config_options(dispatch::App& app,
                                                                       TaskRef task);

  // ---- The terminal (TUI) mode: the family's own full-screen CLI on the task's session.
  // Refuses a task the family cannot hand over (its AppError is the command's), ends the
  // task's live process where the take-over needs it, and answers the command line.
  // Default: refused, naming the family.
  virtual Awaitable<TuiLaunch> prepare_tui_launch(dispatch::App& app, state::AppState& st,
                                                  store::Task task, store::Workspace workspace);
  // The TUI mode of the task ended: the family settles what the CLI left of the session
  // (a session id whose transcript was never written goes). Blocking; store failures are
  // ignored. Default: nothing.
  virtual void tui_ended(state::AppState& st, const store::Task& task, const store::Workspace& workspace);

  // ---- Settings checked before they are written (the family's own settings commands).
  // Refuses, with the AppError the command reports, settings the family's launch would
  // refuse, so that what is stored is what a launch accepts. Called with the store held
  // (`conn`) before the write; nothing is written when it throws. Default: accepted.
  virtual void check_settings_change(store::Conn& conn, const store::Task& before, const store::Task& after);

  // ---- A setting given again. A command that writes one setting names it (its task
  // column, "kimi_mode"), for a family that carries a setting to its live session each
  // time the user gives it, changed or not. By default only a change counts: the call is
  // apply_settings_change.
  virtual Awaitable<void> apply_setting_given(dispatch::App& app, state::AppState& st, TaskRef task,
                                              std::string setting, store::Task before,
                                              store::Task after);

  // ---- The session's own files, read by commands outside the family: the folder the
  // session works in, and what it keeps beside its transcript (Claude Code's and Qoder's
  // workflow runs, sub-agents, usage). The defaults answer what a family without such
  // files has: the task's own folder, nothing. Blocking (the sync commands call them);
  // a missing or unreadable file reads as absent.

  // The folder the session works in, given the task's workspace folder: the task's
  // worktree or workspace, unless the agent moved the session into a worktree of its own.
  virtual std::string session_folder(const store::Task& task, const std::string& workspace);
  // Whether the session, as kept for the linked worktree `folder`, shows the agent inside
  // a worktree it entered (reconcile_task_worktree then adopts that worktree).
  virtual bool session_entered_worktree(const store::Task& task, const std::string& folder);
  // task_last_usage: the usage of the session's last main-thread turn; none when there
  // is none yet, or for a family that records none.
  virtual std::optional<session::Usage> last_usage(state::AppState& st, TaskRef task);
  // The session's workflow runs as the window lists them (an array), finished ones first.
  virtual nlohmann::json workflow_runs(state::AppState& st, TaskRef task);
  // The transcript of one workflow agent of the session.
  virtual std::vector<session::HistoryEntry> workflow_agent_transcript(state::AppState& st, TaskRef task,
                                                                       const std::string& agent_id);
  // The tool use id of the sub-agent a SendMessage names (by its id or its name). The
  // store's failures are the caller's answer.
  virtual std::optional<std::string> send_message_target(state::AppState& st, TaskRef task, const std::string& to);

  // ---- What a live process holds open, for readers outside the family (a paired
  // device's task snapshot): the prompt it waits on, in the window's pending-interaction
  // form, and the background tasks it tracks, each as its bgtask/changed record. None
  // without a live process, or for a family that keeps neither there.
  virtual std::optional<nlohmann::json> live_pending_interaction(dispatch::App& app, TaskRef task);
  virtual std::vector<state::BgTaskEvent> live_bg_tasks(dispatch::App& app, TaskRef task);

  // ---- One-shot prompts (drivers/driver/one_shot.h): the family's runner, or null for a
  // family that has none. The runner lives as long as the driver.
  virtual OneShotRunner* one_shot_runner();
  // ---- Usage records (usage_records.h): the reader of the family's own usage records;
  // none for a family whose records the account usage report leaves out.
  virtual std::shared_ptr<const UsageRecords> usage_records(store::CliKind family) const;
  // ---- Session files: what search and import read of the family's sessions; null (the
  // default) for a family that keeps none they can read.
  virtual std::shared_ptr<const SessionFiles> session_files() const;
  // ---- Device commands: how a paired device's command list is made for the family.
  virtual std::shared_ptr<const DeviceCommands> device_commands() const;
  // ---- Held prompts (held_prompts.h): a permission request the family keeps for the task
  // outside a live process (a server that asks between reads); asked of each family after
  // the task's live prompt, through pending_interaction below. None by default.
  virtual std::optional<nlohmann::json> held_pending_interaction(state::AppState& st, TaskRef task) const;
};

// Filled once at set-up, before the first command; then only read.
class DriverRegistry {
 public:
  void add(store::CliKind family, std::shared_ptr<AgentDriver> driver);
  // The family's driver; null when none was registered.
  std::shared_ptr<AgentDriver> find(store::CliKind family) const;
  // Each registered driver once, under the first family it serves, in family order.
  std::vector<std::pair<store::CliKind, std::shared_ptr<AgentDriver>>> each() const;

 private:
  std::map<store::CliKind, std::shared_ptr<AgentDriver>> drivers_;
};

// The driver of `family` from the app's registry; null without a registry or a driver.
std::shared_ptr<AgentDriver> find_driver(dispatch::App& app, store::CliKind family);
// The app's registered drivers (each once); empty without a registry.
std::vector<std::pair<store::CliKind, std::shared_ptr<AgentDriver>>> each_driver(dispatch::App& app);
// The app's registry, made and managed on first use (set-up only).
DriverRegistry& registry(dispatch::App& app);

// The one answer to "what does the task wait on?", for every reader outside the families
// (the board, a paired device's snapshot): the live process's own prompt, asked of the
// driver of the task's family when the family is known, then a request a family holds for
// the task outside any process, the families asked in registry order. In the window's
// pending-interaction form; none when the task waits on nothing. A live prompt that cannot
// be read is logged and counts as none.
std::optional<nlohmann::json> pending_interaction(dispatch::App& app, int64_t task_id,
                                                  std::optional<store::CliKind> family);

// ---------------------------------------------------------------------------------------
// What every family's answers share.

// A command the family's driver cannot serve in this build.
AppError family_unavailable(store::CliKind family, std::string_view command);
// An answer the family cannot take (no driver, or a prompt kind it never asks), in the
// family's product name: "<product> 的驱动尚未接入，暂不能应答".
AppError answer_unavailable(store::CliKind family);

// The message that asks the agent to talk the questions over instead of answering them.
std::string discuss_clarify_text(const nlohmann::json& questions, const nlohmann::json& selected);

}  // namespace tw::driver
