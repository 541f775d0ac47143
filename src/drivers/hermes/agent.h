// Hermes behind the driver interface: the ACP agent, with Hermes' own history and its
// model setting, and Hermes' profile on the ACP driver (its names, its provider check, the
// launch model check and config.yaml's model block, the stall notice). Included through
// hermes.h.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/core/asio_fwd.h"
#include "drivers/acp/acp.h"

namespace tw::hermes {

// Hermes' profile on the ACP driver.
std::shared_ptr<const acp::AcpProfile> hermes_profile();
// What a stalled Hermes turn is told.
inline constexpr std::string_view kHermesStallNotice =
    "长时间无响应——可能卡在工具执行(如 terminal 环境构建,hermes 上游已知问题);可停止任务或继续等待。";

class HermesAgent : public acp::AcpAgent {
 public:
  HermesAgent();

  // "hermes_model": Hermes' own record of the session is pointed at the provider's model
  // (the session is given up when that fails) and the process ends.
  Awaitable<void> apply_setting_given(dispatch::App& app, state::AppState& st, driver::TaskRef task,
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
