// DeepSeek Harness behind the driver interface. Included through dsh.h.
#pragma once

#include <memory>

#include "base/core/asio_fwd.h"
#include "drivers/driver/driver.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::dsh {

// Every session lives on one shared dsh web server, started on first use; answers go to
// it under the prompt's rpcId.
class DshAgent : public driver::AgentDriver {
 public:
  // The family runs in RPC mode only: it has no interactive interface to hand a task to.
  Awaitable<driver::TuiLaunch> prepare_tui_launch(dispatch::App&, state::AppState&, store::Task,
                                                  store::Workspace) override;
  // A failure after the task was shown running ends it in error (note, result, status)
  // before the error is returned, except the refusal of a second turn, which leaves the
  // running turn alone.
  Awaitable<void> send_turn(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                            const std::vector<session::MessagePart>& parts,
                            const std::vector<session::DisplaySegment>& segments,
                            std::optional<uint32_t> user_ordinal) override;
  Awaitable<void> answer_permission(dispatch::App& app, driver::TaskRef task,
                                    driver::PermissionAnswer answer) override;
  Awaitable<void> answer_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                  nlohmann::json questions, nlohmann::json answers) override;
  Awaitable<void> discuss_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                   nlohmann::json questions, nlohmann::json selected) override;

  // The server keeps running; only the task's session is cancelled (a stop also ends the
  // turn's stream first). Without a server there is nothing to cancel.
  Awaitable<void> stop(dispatch::App& app, state::AppState& st, driver::TaskRef task) override;
  Awaitable<void> interrupt(dispatch::App& app, state::AppState& st, driver::TaskRef task) override;

  // From the server, binding the session to the task; no session gives no entries.
  Awaitable<std::vector<session::HistoryEntry>> load_history(dispatch::App& app,
                                                             state::AppState& st,
                                                             driver::TaskRef task) override;
  // The server forks the session; the new task's row, settings and session are written
  // in one transaction.
  Awaitable<store::Task> fork_to_new_session(dispatch::App& app, state::AppState& st,
                                             store::Task source, uint32_t through) override;
  Awaitable<void> fork_at_user_message(dispatch::App& app, state::AppState& st,
                                       driver::TaskRef task, uint32_t n) override;

  // A changed model is selected in the live session (its provider written into dsh
  // first), a changed permission applied to it; a model cleared to "follow the preset" is
  // not sent. Without a live session nothing is sent.
  Awaitable<void> apply_settings_change(dispatch::App& app, state::AppState& st,
                                        driver::TaskRef task, store::Task before,
                                        store::Task after) override;

  // The task's session id is forgotten, so the next send creates a new session on the
  // shared server (which keeps running; the old session is left idle there).
  Awaitable<void> start_afresh(dispatch::App& app, state::AppState& st,
                               driver::TaskRef task) override;

  Awaitable<void> clean_up_on_delete(dispatch::App& app, state::AppState& st,
                                     driver::TaskRef task) override;
};

}  // namespace tw::dsh
