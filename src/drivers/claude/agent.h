// Claude Code and Qoder behind the driver interface: one ClaudeAgent serves both families
// (Qoder is the same stream-JSON driver with another CLI). Included through claude.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "drivers/driver/driver.h"

namespace tw::claude {

// What the driver borrows from the rest of the application, managed as state (install()
// makes an empty one) and filled at set-up; an empty member means the lender is not there.
struct ClaudeHooks {
  // Slash-command names of a working directory's palette, for reading the user messages
  // of a Claude Code (qoder = false) or Qoder session. Empty: no command is known.
  std::function<session::CommandNames(const std::string& cwd, bool qoder)> palette_commands;
};

// How long an answer may take to reach a Claude Code / Qoder process. An agent that stops
// reading its input would otherwise hold the answer, and the task, forever: when the time
// is up the process is ended, so the agent cannot act on an answer it never got; the
// prompt is closed (deny for a permission, cancel for a question), the task ends in
// error and the answer fails. Managed as state; without it the default applies.
struct AnswerSettings {
  std::chrono::steady_clock::duration answer_write_timeout = std::chrono::seconds(10);
};

// Each task has one long-lived CLI process (ClaudeDriver, managed as state), fed on its
// standard input; its reader ends each turn. The session lives in the CLI's own files
// (~/.claude or ~/.qoder), which history, forks and the session reads use directly.
class ClaudeAgent : public driver::AgentDriver {
 public:
  // Marks the task running, resolves the launch (provider, model, mode, environment,
  // proxy; Qoder its own model and no proxy) and the folder the session resumes in, then
  // hands the turn to the process. A failed send puts back the status the task had,
  // unless the process is in a turn, whose reader then settles it.
  Awaitable<void> send_turn(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                            const std::vector<session::MessagePart>& parts,
                            const std::vector<session::DisplaySegment>& segments,
                            std::optional<uint32_t> user_ordinal) override;

  // A control response on the process's standard input, written only when the process
  // holds exactly that prompt; an answer not read in time ends the process.
  Awaitable<void> answer_permission(dispatch::App& app, driver::TaskRef task,
                                    driver::PermissionAnswer answer) override;
  Awaitable<void> answer_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                  nlohmann::json questions, nlohmann::json answers) override;
  // A deny that carries the discuss text.
  Awaitable<void> discuss_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                   nlohmann::json questions, nlohmann::json selected) override;

  // Ends the process tree; the prompt the stop cut short leaves the transcript, and a
  // session left without any message of the user is given up.
  Awaitable<void> stop(dispatch::App& app, state::AppState& st, driver::TaskRef task) override;
  // The interrupt control request, only while a turn runs; the reader settles the status.
  Awaitable<void> interrupt(dispatch::App& app, state::AppState& st, driver::TaskRef task) override;

  // The session's transcript and sidecar, read on the blocking pool.
  Awaitable<std::vector<session::HistoryEntry>> load_history(dispatch::App& app,
                                                             state::AppState& st,
                                                             driver::TaskRef task) override;
  // The session files copied through the user message into a new session in the
  // workspace folder; the row and its session appear together.
  Awaitable<store::Task> fork_to_new_session(dispatch::App& app, state::AppState& st,
                                             store::Task source, uint32_t through) override;
  // The process stopped, then the transcript cut before message n (or the session
  // given up when n is the first message or never reached it); later checkpoints go.
  Awaitable<void> fork_at_user_message(dispatch::App& app, state::AppState& st,
                                       driver::TaskRef task, uint32_t n) override;

  // Nothing to carry: the process compares the stored launch settings with its own on the
  // next send and restarts when they differ, so a running turn ends with the settings it
  // began with.
  Awaitable<void> apply_settings_change(dispatch::App& app, state::AppState& st,
                                        driver::TaskRef task, store::Task before,
                                        store::Task after) override;

  // The interactive CLI resumes the session (or starts a new one under an id stored
  // first), after the task's stream-JSON process was ended; a turn in flight refuses.
  Awaitable<driver::TuiLaunch> prepare_tui_launch(dispatch::App& app, state::AppState& st,
                                                  store::Task task,
                                                  store::Workspace workspace) override;
  // A session id whose transcript the CLI never wrote is cleared.
  void tui_ended(state::AppState& st, const store::Task& task, const store::Workspace& workspace) override;

  // Every live process of the family is marked: the CLI reads its MCP servers only as it
  // starts, so the next send that finds it between turns starts it again on its session.
  void mcp_servers_changed(dispatch::App& app, store::CliKind family) override;

  // The task's process ends.
  Awaitable<void> clean_up_on_delete(dispatch::App& app, state::AppState& st,
                                     driver::TaskRef task) override;

  // The session reads look at the session the task holds: Qoder's for a Qoder task,
  // else Claude Code's.
  std::string session_folder(const store::Task& task, const std::string& workspace) override;
  bool session_entered_worktree(const store::Task& task, const std::string& folder) override;
  std::optional<session::Usage> last_usage(state::AppState& st, driver::TaskRef task) override;
  nlohmann::json workflow_runs(state::AppState& st, driver::TaskRef task) override;
  std::vector<session::HistoryEntry> workflow_agent_transcript(state::AppState& st, driver::TaskRef task,
                                                               const std::string& agent_id) override;
  std::optional<std::string> send_message_target(state::AppState& st, driver::TaskRef task,
                                                 const std::string& to) override;

  // Copied from the live process under the process map's lock.
  std::optional<nlohmann::json> live_pending_interaction(dispatch::App& app, driver::TaskRef task) override;
  std::vector<state::BgTaskEvent> live_bg_tasks(dispatch::App& app, driver::TaskRef task) override;

  // A tool-less run of the task's CLI, Claude Code's or Qoder's; its transcript goes.
  driver::OneShotRunner* one_shot_runner() override;
  // Claude Code's transcripts below ~/.claude/projects; Qoder's are not counted.
  std::shared_ptr<const driver::UsageRecords> usage_records(store::CliKind family) const override;
  // Session files: the task's transcript, and the project folder's transcripts for import.
  std::shared_ptr<const driver::SessionFiles> session_files() const override;
};

// The control response that answers a permission prompt: an allow whose updatedInput is
// the tool's input for "allow" and "allow_always" (compared byte for byte), else a deny
// carrying the user's message, or "用户拒绝" without one (an empty message stays empty).
nlohmann::json claude_permission_response(std::string_view request_id, std::string_view behavior,
                                          const std::optional<std::string>& message, const nlohmann::json& input);

// Creates, once, the Claude Code driver (ClaudeDriver, with checkpoints under the data
// directory and the idle reaper started) and ClaudeHooks, and registers ClaudeAgent for
// Claude Code and Qoder. Call after AppState and the task event emitter are managed;
// objects already managed are kept.
void install(dispatch::App& app);

}  // namespace tw::claude
