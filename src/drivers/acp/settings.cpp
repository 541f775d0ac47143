// The settings of a task of a family built on ACP carried to its live agent. A setting the
// live session can take is set on it the way it offers it; anything else, and anything the
// session refuses, ends the process (the chat says so), so the next send starts one with
// the stored settings.
// Which setting is which is the family's room's; what they do to the process is here.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/acp/acp.h"
#include "store/tasks.h"

namespace tw::acp {

namespace asio = boost::asio;

asio::awaitable<void> AcpAgent::restart(dispatch::App& app, state::AppState&, int64_t id) {
  // Without a driver no agent ever ran, and no prompt was held.
  auto agents = app.try_state<AcpDriver>();
  if (!agents) co_return;
  std::string failure;
  try {
    co_await agents->stop_acp_process(id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log_line("[config]", "task " + std::to_string(id) + ": " + failure);
  auto& held = agents->held_prompts();
  std::lock_guard lock(held.mu);
  held.map.erase(id);
}

asio::awaitable<bool> AcpAgent::try_set_option(dispatch::App& app, int64_t id, std::string config_id,
                                               std::string value) {
  auto agents = app.try_state<AcpDriver>();
  if (!agents) co_return true;
  bool applied = false;
  std::string refusal, failure;
  try {
    applied = co_await agents->acp_set_config_option(id, config_id, value, &refusal);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log_line("[config]", "task " + std::to_string(id) + ": " + failure);
    refusal = config_id + "=" + value + " 未能送达: " + failure;
  }
  // The stored setting stands; the chat says the live agent did not take it, and why.
  if (!applied && !refusal.empty()) {
    if (auto emitter = app.try_state<session::TaskEventEmitter>())
      emitter->emit_task_event(std::to_string(id),
                               session::ev::SystemNote{refusal + ";已结束当前进程,下次发送时按新设置启动",
                                                       std::string("warning")});
  }
  co_return applied;
}

asio::awaitable<void> AcpAgent::apply_settings_change(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                                      store::Task before, store::Task after) {
  if (profile_->thinking && profile_->thinking(before) != profile_->thinking(after))
    co_await restart(app, st, task.task_id);
}

void AcpAgent::mcp_servers_changed(dispatch::App& app, store::CliKind family) {
  if (auto agents = app.try_state<AcpDriver>()) agents->mark_mcp_servers_stale(family);
}

asio::awaitable<std::optional<Json>> AcpAgent::live_config_options(dispatch::App& app, driver::TaskRef task) {
  auto agents = app.try_state<AcpDriver>();
  if (!agents) co_return std::nullopt;
  co_return agents->acp_get_config_options(task.task_id);
}

}  // namespace tw::acp
