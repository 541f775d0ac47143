// The ACP agents' set-up: the live processes' owner, with its idle reaper, made once for
// Kimi Code and Hermes, and each family's agent registered with what its room lends.
#include <cstdlib>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/acp/acp.h"

namespace tw::acp {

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
