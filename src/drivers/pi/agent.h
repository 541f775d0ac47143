// Pi behind the driver interface. Included through pi.h. Every call that needs a live
// process finds the application's PiDriver (managed state); without one, the calls that
// need a process refuse and those that read Pi's session files still serve.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/core/asio_fwd.h"
#include "drivers/driver/driver.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::pi {

// One long-lived RPC process per task; its session file, recorded by task, outlives the
// process and is what a new process, the history and a fork read.
class PiAgent : public driver::AgentDriver {
 public:
  // The family runs in RPC mode only: it has no interactive interface to hand a task to.
  Awaitable<driver::TuiLaunch> prepare_tui_launch(dispatch::App&, state::AppState&, store::Task,
                                                  store::Workspace) override;
  // The task shown running, its checkpoint, the provider checks, the task's process (kept
  // when its launch settings still fit), then "prompt" ("compact" for the bare /compact
  // command). A failure before the prompt is written ends the task in error.
  Awaitable<void> send_turn(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                            const std::vector<session::MessagePart>& parts,
                            const std::vector<session::DisplaySegment>& segments,
                            std::optional<uint32_t> user_ordinal) override;

  // One "extension_ui_response" line to the open prompt of that kind; a prompt that is no
  // longer open is refused, and only the exact allow texts confirm.
  Awaitable<void> answer_permission(dispatch::App& app, driver::TaskRef task,
                                    driver::PermissionAnswer answer) override;
  Awaitable<void> answer_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                  nlohmann::json questions, nlohmann::json answers) override;
  Awaitable<void> discuss_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                   nlohmann::json questions, nlohmann::json selected) override;

  // Stop ends the task's process (the session file is kept for the next send) and leaves
  // the task idle; interrupt writes "abort" and ends a process whose turn does not settle.
  Awaitable<void> stop(dispatch::App& app, state::AppState& st, driver::TaskRef task) override;
  Awaitable<void> interrupt(dispatch::App& app, state::AppState& st, driver::TaskRef task) override;

  // What the live process holds, else the recorded session file; no process is started.
  Awaitable<std::vector<session::HistoryEntry>> load_history(dispatch::App& app,
                                                             state::AppState& st,
                                                             driver::TaskRef task) override;
  // The session file copied through the user message into a new file beside it, which the
  // new task's first send resumes; the rows and the copy land together or not at all.
  // Rolling back in place is refused: Pi's session tree is not cut.
  Awaitable<store::Task> fork_to_new_session(dispatch::App& app, state::AppState& st,
                                             store::Task source, uint32_t through) override;
  Awaitable<void> fork_at_user_message(dispatch::App& app, state::AppState& st,
                                       driver::TaskRef task, uint32_t n) override;

  // A new provider, permission mode or family needs a new process (a busy one is replaced
  // once idle); a new model or thinking level is sent to an idle process, falling back to
  // a new process when Pi refuses. Failures are logged, never the command's.
  Awaitable<void> apply_settings_change(dispatch::App& app, state::AppState& st,
                                        driver::TaskRef task, store::Task before,
                                        store::Task after) override;
  // A provider and model are refused as a launch would refuse them.
  void check_settings_change(store::Conn& conn, const store::Task& before, const store::Task& after) override;

  // Pi's MCP adapter reads its servers as the process starts: no process started before
  // is reused (a busy one is replaced once idle), the session goes on in the new one.
  void mcp_servers_changed(dispatch::App& app, store::CliKind family) override;

  // The task's process ends and its session file entry goes (the file itself stays); a
  // deletion does the same.
  Awaitable<void> start_afresh(dispatch::App& app, state::AppState& st,
                               driver::TaskRef task) override;
  Awaitable<void> clean_up_on_delete(dispatch::App& app, state::AppState& st,
                                     driver::TaskRef task) override;

  // Pi's session files below its agent home, reported when the call asks for them.
  std::shared_ptr<const driver::UsageRecords> usage_records(store::CliKind family) const override;
  // Device commands: Pi's own, as the window's palette finds them.
  std::shared_ptr<const driver::DeviceCommands> device_commands() const override;
};

// What a settings change asks of the task's live process.
enum class PiSettingsStep { kNone, kNewProcess };
PiSettingsStep pi_settings_step(const store::Task& before, const store::Task& after);

}  // namespace tw::pi
