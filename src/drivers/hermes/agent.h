// Hermes behind the driver interface: the ACP agent, with Hermes' own history and its
// model setting, and what the Hermes room lends the ACP driver (its provider check, the
// launch model check and config.yaml's model block). Included through hermes.h.
#pragma once

#include <functional>

#include "drivers/acp/acp.h"

namespace tw::hermes {

class HermesAgent : public acp::AcpAgent {
 public:
  // "hermes_model": Hermes' own record of the session is pointed at the provider's model
  // (the session is given up when that fails) and the process ends.
  boost::asio::awaitable<void> apply_setting_given(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                                   std::string setting, store::Task before,
                                                   store::Task after) override;

 protected:
  // Hermes' export of the session, through `hermes sessions export` into a private folder
  // of ours.
  std::function<std::vector<session::HistoryEntry>()> history_reader(dispatch::App& app, state::AppState& st,
                                                                     const store::Task& task) override;
};

// Registers a HermesAgent for Hermes and lends the ACP driver (made here when no family
// made it yet) Hermes' part.
void install(dispatch::App& app);

}  // namespace tw::hermes
