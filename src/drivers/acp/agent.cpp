// The ACP driver's set-up: the live processes' owner, with its idle reaper, and the one
// agent that serves Kimi Code and Hermes tasks through the driver interface.
#include <cstdlib>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/acp/acp.h"
#include "drivers/hermes/hermes.h"
#include "drivers/kimi/kimi.h"

namespace tw::acp {

AcpAgent::AcpAgent(AcpHooks hooks) : hooks_(std::move(hooks)) {}

std::optional<send::ProxyEnv> AcpAgent::global_proxy() const {
  if (hooks_.global_proxy) return hooks_.global_proxy();
  return send::system_proxy_env([](const char* name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  });
}

void install(dispatch::App& app, AcpHooks hooks) {
  // Registered even when the driver cannot start: the calls then fail as they would
  // without a live agent.
  auto kimi_logged_in = hooks.kimi_logged_in;
  auto agent = std::make_shared<AcpAgent>(std::move(hooks));
  driver::registry(app).add(store::CliKind::kKimi, agent);
  driver::registry(app).add(store::CliKind::kHermes, agent);

  if (app.try_state<AcpDriver>()) return;
  auto st = app.try_state<state::AppState>();
  auto emitter = app.try_state<session::TaskEventEmitter>();
  if (!st || !st->db || !emitter) return;
  AcpServices s;
  s.app = &app;
  s.store = *st->db;
  s.emitter = emitter.get();
  s.state = st;
  s.guard = app.try_state<platform::OrphanGuard>();
  s.kimi_logged_in = std::move(kimi_logged_in);
  s.kimi_last_usage = [](const std::string& session_id) -> std::optional<session::Usage> {
    auto dir = kimi::read_kimi_session_index(session_id);
    if (!dir) return std::nullopt;
    return kimi::read_last_kimi_usage(*dir);
  };
  s.launch_env = [](AcpFamily family, const std::vector<store::ModelProvider>& providers,
                    const std::optional<std::string>& model, const std::optional<std::string>& thinking,
                    int64_t task_id) {
    return kimi::kimi_launch_env(family == AcpFamily::kHermes, providers, model, thinking, task_id);
  };
  s.hermes_provider_configured = [] { return hermes::hermes_provider_configured(); };
  s.hermes_write_model_block = [](const store::ModelProvider& provider, const std::string& model) {
    hermes::hermes_write_model_block(provider, model);
  };
  auto driver = AcpDriver::create(std::move(s));
  driver->start_idle_reaper();
  app.manage(driver);

  // Kimi Code's plugin changes restart its agents; its palette lists what Kimi Code tasks
  // advertised.
  std::weak_ptr<AcpDriver> weak = driver;
  kimi::set_stop_all_acp_processes([weak] {
    if (auto d = weak.lock()) d->stop_all_acp_processes();
  });
  std::weak_ptr<store::StoreHandle> db = st->db;
  kimi::set_kimi_advertised_commands_source([weak, db] {
    std::vector<kimi::AdvertisedCommands> out;
    auto d = weak.lock();
    auto handle = db.lock();
    if (!d || !handle) return out;
    for (auto& [task_id, commands] : d->all_agent_commands()) {
      std::optional<store::CliKind> kind;
      try {
        kind = store::get_task(*handle->lock(), task_id).cli_kind;
      } catch (const std::exception&) {
        continue;  // a task deleted meanwhile advertises nothing
      }
      out.push_back({std::string(store::to_wire(*kind)), std::move(commands)});
    }
    return out;
  });
}

}  // namespace tw::acp
