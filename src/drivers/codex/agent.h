// Codex behind the driver interface. Included through codex.h; install() creates the
// process driver (driver.h) and registers the CodexAgent that speaks for it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "drivers/codex/launch.h"
#include "drivers/driver/driver.h"
#include "store/tasks.h"

namespace tw::codex {

// The launch settings a task's row gives resolve_codex_launch.
CodexTaskSettings settings_of(const store::Task& task);

// One long-lived app-server per task; forks and rollbacks run on a short-lived server
// started for the task's launch. Each call that needs the process driver and finds none
// fails with the command's "not available in this build" text.
class CodexAgent : public driver::AgentDriver {
 public:

  // The launch (own login, a provider's Responses URL, or the relay), its pins and
  // direct catalog, the checkpoint, then the turn. A failure before the turn reached the
  // server puts back the status the task had; the server's refusal ends it in error.
  Awaitable<void> send_turn(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                            const std::vector<session::MessagePart>& parts,
                            const std::vector<session::DisplaySegment>& segments,
                            std::optional<uint32_t> user_ordinal) override;
  // Codex asks for approvals only: one is answered while its request id is pending
  // ("accept" for exactly "allow"), else only closed in the window. Questions, and their
  // discussion, are refused.
  Awaitable<void> answer_permission(dispatch::App& app, driver::TaskRef task,
                                    driver::PermissionAnswer answer) override;
  Awaitable<void> answer_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                  nlohmann::json questions, nlohmann::json answers) override;
  Awaitable<void> discuss_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                   nlohmann::json questions, nlohmann::json selected) override;

  // A stop ends the app-server (declining waiting approvals) and leaves the task idle; the
  // thread stays as Codex recorded it and the next send resumes it on a new server. An
  // interrupt declines the approvals and asks the server to interrupt the turn.
  Awaitable<void> stop(dispatch::App& app, state::AppState& st, driver::TaskRef task) override;
  Awaitable<void> interrupt(dispatch::App& app, state::AppState& st, driver::TaskRef task) override;

  // The thread's rollout files, found by walking the sessions folders; no thread gives no
  // entries.
  Awaitable<std::vector<session::HistoryEntry>> load_history(dispatch::App& app,
                                                             state::AppState& st,
                                                             driver::TaskRef task) override;
  // The thread is forked on a short-lived server; the new task's row, thread and Codex
  // settings are written in one transaction. A rollback in place first ends the task's
  // server, so none holds the thread while it changes.
  Awaitable<store::Task> fork_to_new_session(dispatch::App& app, state::AppState& st,
                                             store::Task source, uint32_t through) override;
  Awaitable<void> fork_at_user_message(dispatch::App& app, state::AppState& st,
                                       driver::TaskRef task, uint32_t n) override;

  // Nothing to carry: the next send compares the launch with the running server's and
  // starts a new one when they differ, so a running turn keeps the settings it began with.
  Awaitable<void> apply_settings_change(dispatch::App&, state::AppState&, driver::TaskRef,
                                        store::Task, store::Task) override;

  // The app-server reads Codex's MCP servers only as it starts: every live one is marked,
  // and the next send that finds it between turns resumes the thread on a new one.
  void mcp_servers_changed(dispatch::App& app, store::CliKind family) override;

  // The interactive CLI resumes the task's thread after its app-server was ended; a task
  // without a thread, or with a turn running, refuses.
  Awaitable<driver::TuiLaunch> prepare_tui_launch(dispatch::App& app, state::AppState& st,
                                                  store::Task task,
                                                  store::Workspace workspace) override;

  // Ends the task's app-server.
  Awaitable<void> clean_up_on_delete(dispatch::App& app, state::AppState& st,
                                     driver::TaskRef task) override;

  // The last token count of the thread's rollout.
  std::optional<session::Usage> last_usage(state::AppState& st, driver::TaskRef task) override;

  // A read-only `codex exec` with the task's provider and low reasoning effort.
  driver::OneShotRunner* one_shot_runner() override;
  // The rollouts of Codex's home and of the relay's, booked under a task's pinned model.
  std::shared_ptr<const driver::UsageRecords> usage_records(store::CliKind family) const override;
  // Session files: the thread's rollouts, and the sessions folders' threads for import.
  std::shared_ptr<const driver::SessionFiles> session_files() const override;
};

// The task's Codex launch as a send would make it, without a turn: no pins stored and
// nothing emitted (fork and edit-and-resend start their short-lived server with it).
CodexLaunch prepare_codex_relay_for_task(dispatch::App& app, state::AppState& st, const store::Task& task);

// Creates, once, the Codex process driver (with its idle reaper) when the store and the
// per-task event emitter are there, and registers the CodexAgent either way.
void install(dispatch::App& app);

}  // namespace tw::codex
