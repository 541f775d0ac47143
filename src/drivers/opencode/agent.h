// OpenCode behind the driver interface, the room's set-up and the little it takes from
// above. Included through opencode.h.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "drivers/agent_io/agent_io.h"
#include "drivers/driver/driver.h"
#include "drivers/opencode/permissions.h"

namespace tw::dispatch {
class Dispatcher;
}  // namespace tw::dispatch

namespace tw::opencode {

// The user's variables and the proxy an OpenCode task's server starts with (the same for
// every path that may start it, so none of them replaces another's server).
struct OpencodeServerEnv {
  std::vector<store::EnvVar> env;
  std::optional<agent_io::ProxyEnv> proxy;
};
OpencodeServerEnv opencode_server_env(dispatch::App& app, store::Conn& conn, const store::Task& task);

// Each folder's sessions live on one pooled `opencode serve` (OpencodeDriver): a turn,
// an answer, an abort, a fork or a history read goes to the server of the task's folder.
// Without the driver every call fails with the driver's own text.
class OpencodeAgent : public driver::AgentDriver {
 public:
  // `permissions` are the requests the driver records; without one given, the agent keeps
  // its own, which no driver fills.
  explicit OpencodeAgent(std::shared_ptr<OpencodePermissions> permissions = std::make_shared<OpencodePermissions>());

  // The task's text, folder, variables, proxy, model and agent go to the driver's turn,
  // awaited to its end; a turn that cannot start has been finished as an error.
  Awaitable<void> send_turn(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                            const std::vector<session::MessagePart>& parts,
                            const std::vector<session::DisplaySegment>& segments,
                            std::optional<uint32_t> user_ordinal) override;
  // The answer goes to the session that asked; only "allow" allows, anything else
  // rejects. OpenCode asks no questions, so answers to them are refused.
  Awaitable<void> answer_permission(dispatch::App& app, driver::TaskRef task,
                                    driver::PermissionAnswer answer) override;
  Awaitable<void> answer_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                  nlohmann::json questions, nlohmann::json answers) override;
  Awaitable<void> discuss_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                   nlohmann::json questions, nlohmann::json selected) override;

  // The server keeps running; the task's session is asked to abort and its permission
  // prompts are forgotten. OpenCode's report of the end finishes the running turn; a stop
  // also marks the task idle.
  Awaitable<void> stop(dispatch::App& app, state::AppState& st, driver::TaskRef task) override;
  Awaitable<void> interrupt(dispatch::App& app, state::AppState& st, driver::TaskRef task) override;

  // The interactive CLI opens the task's session in the same database as the folder's
  // server, which keeps running; a task without a session, or with a turn running, refuses.
  Awaitable<driver::TuiLaunch> prepare_tui_launch(dispatch::App& app, state::AppState& st,
                                                  store::Task task,
                                                  store::Workspace workspace) override;

  // The session's messages from the folder's server (started only when none runs); no
  // session gives no entries, a server that cannot start or answer gives none and a note.
  Awaitable<std::vector<session::HistoryEntry>> load_history(dispatch::App& app,
                                                             state::AppState& st,
                                                             driver::TaskRef task) override;
  // The server forks the session after the kept turn; the new task's row, session and
  // OpenCode settings are written in one transaction.
  Awaitable<store::Task> fork_to_new_session(dispatch::App& app, state::AppState& st,
                                             store::Task source, uint32_t through) override;
  // The server reverts the session to before user message n (a message past the end
  // drops the session); checkpoints after the kept turn are pruned.
  Awaitable<void> fork_at_user_message(dispatch::App& app, state::AppState& st,
                                       driver::TaskRef task, uint32_t n) override;

  // Nothing to carry: every turn sends the task's model and agent, and the next turn
  // replaces a server whose launch no longer matches the task's.
  Awaitable<void> apply_settings_change(dispatch::App& app, state::AppState& st,
                                        driver::TaskRef task, store::Task before,
                                        store::Task after) override;

  // The task's session is aborted and its permission prompts forgotten, whatever the
  // abort gave.
  Awaitable<void> clean_up_on_delete(dispatch::App& app, state::AppState& st,
                                     driver::TaskRef task) override;

  // A throw-away session on the folder's pooled server that denies every permission.
  driver::OneShotRunner* one_shot_runner() override;
  // Session files: the session id column, and the folder's server's sessions for import.
  std::shared_ptr<const driver::SessionFiles> session_files() const override;
  // Held prompts: the server's permission requests recorded for the task.
  std::optional<nlohmann::json> held_pending_interaction(state::AppState& st, driver::TaskRef task) const override;

 private:
  std::shared_ptr<OpencodePermissions> permissions_;
};

// Registers the OpenCode agent, then creates the server pool (with its idle reaper) and
// the driver, once. Call after AppState and the task event emitter are managed.
void install(dispatch::App& app);

// Registers `migrate_opencode_session`.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::opencode
