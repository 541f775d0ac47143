// Kimi Code and Hermes behind the driver interface: one agent serves both families, and
// each call's TaskRef.family says which. Included through acp.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/driver/driver.h"
#include "drivers/launch/launch.h"

namespace tw::acp {

// What the ACP room borrows from the rooms above it; src/app/setup.cpp fills it.
struct AcpHooks {
  // The global proxy a turn falls back to (the dependency manager's setting, else the
  // system's). Empty: the system's proxy variables of this process.
  std::function<std::optional<send::ProxyEnv>()> global_proxy;
  // Kimi Code's login. Empty: not logged in.
  std::function<bool()> kimi_logged_in;
};

// A task's turns run in its own `<cli> acp` process of the AcpDriver (managed state),
// started by its first turn and kept between turns. The agent keeps the session on disk,
// so a task whose process ended resumes it in a new one.
class AcpAgent : public driver::AgentDriver {
 public:
  explicit AcpAgent(AcpHooks hooks = {});

  // Status, checkpoint, the agent's process, then session/prompt. A second turn while one
  // runs is refused and that turn keeps its status; any other failure from the process on
  // leaves the task in error.
  boost::asio::awaitable<void> send_turn(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                         const std::vector<session::MessagePart>& parts,
                                         const std::vector<session::DisplaySegment>& segments,
                                         std::optional<uint32_t> user_ordinal) override;

  // The option the window chose when the agent offered it, else the one the behaviour
  // picks, as the answer to session/request_permission; a request the agent no longer
  // waits for is only closed in the window. ACP agents ask no questions: answers and
  // discussions are refused by the family's name.
  boost::asio::awaitable<void> answer_permission(dispatch::App& app, driver::TaskRef task,
                                                 driver::PermissionAnswer answer) override;
  boost::asio::awaitable<void> answer_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                               nlohmann::json questions, nlohmann::json answers) override;
  boost::asio::awaitable<void> discuss_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                                nlohmann::json questions, nlohmann::json selected) override;

  // stop ends the task's process and leaves the task idle; interrupt sends session/cancel
  // and stops the process when the turn does not end in time.
  boost::asio::awaitable<void> stop(dispatch::App& app, state::AppState& st, driver::TaskRef task) override;
  boost::asio::awaitable<void> interrupt(dispatch::App& app, state::AppState& st, driver::TaskRef task) override;

  // Kimi Code's wire logs of the session, or Hermes' export of it; no session, no entries.
  boost::asio::awaitable<std::vector<session::HistoryEntry>> load_history(dispatch::App& app, state::AppState& st,
                                                                         driver::TaskRef task) override;
  // Neither family can cut a session back: both forks are refused.
  boost::asio::awaitable<store::Task> fork_to_new_session(dispatch::App& app, state::AppState& st,
                                                          store::Task source, uint32_t through) override;
  boost::asio::awaitable<void> fork_at_user_message(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                                    uint32_t n) override;

  // A live session never takes a new Kimi thinking level: a changed one ends the process.
  boost::asio::awaitable<void> apply_settings_change(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                                     store::Task before, store::Task after) override;

  // The process ends and the task's open permission prompts are dropped.
  boost::asio::awaitable<void> clean_up_on_delete(dispatch::App& app, state::AppState& st,
                                                  driver::TaskRef task) override;

  // The live session's configOptions; none without a process.
  boost::asio::awaitable<std::optional<nlohmann::json>> live_config_options(dispatch::App& app,
                                                                           driver::TaskRef task) override;

  // "kimi_mode", "kimi_model": the value goes to the live session each time it is given;
  // a refused or failed change, and a model that is (or was) a provider's, end the process.
  // "hermes_model": Hermes' own record of the session is pointed at the provider's model
  // (the session is given up when that fails) and the process ends.
  boost::asio::awaitable<void> apply_setting_given(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                                   std::string setting, store::Task before,
                                                   store::Task after) override;

 private:
  std::optional<send::ProxyEnv> global_proxy() const;
  AcpHooks hooks_;
};

// Registers one AcpAgent for Kimi Code and Hermes and creates, once, the ACP driver
// (managed as AcpDriver, its idle reaper started). The driver needs AppState and the task
// event emitter: without them only the agent is registered.
void install(dispatch::App& app, AcpHooks hooks = {});

}  // namespace tw::acp
