// What the agents built on ACP share behind the driver interface: the turn, the answers,
// stop, interrupt, the refused forks and the end of a task, all carried by the one
// AcpDriver. Each family's room derives its agent from this one with its profile (its
// history and its settings are its own) and installs it. Included through acp.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"
#include "drivers/acp/driver.h"
#include "drivers/driver/driver.h"
#include "drivers/launch/launch.h"

namespace tw::acp {

// A task's turns run in its own `<cli> acp` process of the AcpDriver (managed state),
// started by its first turn and kept between turns. The agent keeps the session on disk,
// so a task whose process ended resumes it in a new one.
class AcpAgent : public driver::AgentDriver {
 public:
  // The agent's family: what it is called and how it is started.
  const std::shared_ptr<const AcpProfile>& profile() const { return profile_; }

  // Status, checkpoint, the agent's process, then session/prompt. A second turn while one
  // runs is refused and that turn keeps its status; any other failure from the process on
  // leaves the task in error.
  Awaitable<void> send_turn(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                            const std::vector<session::MessagePart>& parts,
                            const std::vector<session::DisplaySegment>& segments,
                            std::optional<uint32_t> user_ordinal) override;

  // The option the window chose when the agent offered it, else the one the behaviour
  // picks, as the answer to session/request_permission; a request the agent no longer
  // waits for is only closed in the window. ACP agents ask no questions: answers and
  // discussions are refused by the family's name.
  Awaitable<void> answer_permission(dispatch::App& app, driver::TaskRef task,
                                    driver::PermissionAnswer answer) override;
  Awaitable<void> answer_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                  nlohmann::json questions, nlohmann::json answers) override;
  Awaitable<void> discuss_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                   nlohmann::json questions, nlohmann::json selected) override;

  // stop ends the task's process and leaves the task idle; interrupt sends session/cancel
  // and stops the process when the turn does not end in time.
  Awaitable<void> stop(dispatch::App& app, state::AppState& st, driver::TaskRef task) override;
  Awaitable<void> interrupt(dispatch::App& app, state::AppState& st, driver::TaskRef task) override;

  // The family's own files of the task's session, read on the blocking pool; no session,
  // no entries.
  Awaitable<std::vector<session::HistoryEntry>> load_history(dispatch::App& app,
                                                             state::AppState& st,
                                                             driver::TaskRef task) override;
  // ACP cannot cut a session back: both forks are refused.
  Awaitable<store::Task> fork_to_new_session(dispatch::App& app, state::AppState& st,
                                             store::Task source, uint32_t through) override;
  Awaitable<void> fork_at_user_message(dispatch::App& app, state::AppState& st,
                                       driver::TaskRef task, uint32_t n) override;

  // The thinking level, when the profile has one, is part of a launch: a changed one ends
  // the process, so the next send starts one with it.
  Awaitable<void> apply_settings_change(dispatch::App& app, state::AppState& st,
                                        driver::TaskRef task, store::Task before,
                                        store::Task after) override;

  // The family's live processes are started again at their next launch.
  void mcp_servers_changed(dispatch::App& app, store::CliKind family) override;

  // The process ends and the task's open permission prompts are dropped.
  Awaitable<void> clean_up_on_delete(dispatch::App& app, state::AppState& st,
                                     driver::TaskRef task) override;

  // The live session's configOptions; none without a process.
  Awaitable<std::optional<nlohmann::json>> live_config_options(dispatch::App& app,
                                                               driver::TaskRef task) override;

  // Held prompts: the agent's permission requests recorded for the task.
  std::optional<nlohmann::json> held_pending_interaction(state::AppState& st, driver::TaskRef task) const override;

 protected:
  // `profile` must not be null.
  explicit AcpAgent(std::shared_ptr<const AcpProfile> profile);

  // Ends the task's process and drops its open permission prompts. A failure to end it is
  // only logged.
  static Awaitable<void> restart(dispatch::App& app, state::AppState& st, int64_t task_id);
  // The option set on the live session the way it offers it: applied unless the session
  // answered otherwise; a failed write counts as not applied. What was not applied is told
  // in the task's chat, with the reason.
  static Awaitable<bool> try_set_option(dispatch::App& app, int64_t task_id, std::string config_id,
                                        std::string value);
  // What reads the task's history from the family's own files (blocking file work); empty
  // when the task has no session yet. An AppError it throws is the command's; any other
  // failure reads as Internal "后台任务失败: {}".
  virtual std::function<std::vector<session::HistoryEntry>()> history_reader(dispatch::App& app, state::AppState& st,
                                                                             const store::Task& task) = 0;

 private:
  friend std::shared_ptr<AcpDriver> install_family(dispatch::App& app, std::shared_ptr<AcpAgent> agent);

  std::shared_ptr<const AcpProfile> profile_;
  // The driver the install found or made, whose held prompts the agent shows; none
  // before the install or without a driver.
  std::weak_ptr<AcpDriver> driver_;
};

// Registers the family's agent for its profile's kind on the one ACP driver (managed as
// AcpDriver); the first family to install makes the driver and starts its idle reaper, the
// next one joins it. The driver needs AppState and the task event emitter: without them
// only the agent is registered, and none is returned.
std::shared_ptr<AcpDriver> install_family(dispatch::App& app, std::shared_ptr<AcpAgent> agent);

}  // namespace tw::acp
