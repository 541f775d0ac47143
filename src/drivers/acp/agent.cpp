// The ACP agents' set-up: the live processes' owner, with its idle reaper, made once for
// Kimi Code and Hermes, and each family's agent registered with what its room lends.
#include <cstdlib>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/acp/acp.h"

namespace tw::acp {

AcpAgent::AcpAgent(AcpHooks hooks) : hooks_(std::move(hooks)) {}

std::optional<send::ProxyEnv> AcpAgent::global_proxy() const {
  if (hooks_.global_proxy) return hooks_.global_proxy();
  return send::system_proxy_env([](const char* name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  });
}

std::shared_ptr<AcpDriver> install_family(dispatch::App& app, AcpFamily family, std::shared_ptr<AcpAgent> agent,
                                          AcpFamilyServices services) {
  // Registered even when the driver cannot start: the calls then fail as they would
  // without a live agent.
  driver::registry(app).add(family == AcpFamily::kHermes ? store::CliKind::kHermes : store::CliKind::kKimi,
                            std::move(agent));

  auto driver = app.try_state<AcpDriver>();
  if (!driver) {
    auto st = app.try_state<state::AppState>();
    auto emitter = app.try_state<session::TaskEventEmitter>();
    if (!st || !st->db || !emitter) return nullptr;
    AcpServices s;
    s.app = &app;
    s.store = *st->db;
    s.emitter = emitter.get();
    s.state = st;
    s.guard = app.try_state<platform::OrphanGuard>();
    driver = AcpDriver::create(std::move(s));
    driver->start_idle_reaper();
    app.manage(driver);
  }
  driver->set_family_services(family, std::move(services));
  return driver;
}

}  // namespace tw::acp
