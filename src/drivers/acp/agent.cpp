// The ACP agents' set-up: the live processes' owner, with its idle reaper, made once for
// every family built on ACP, and each family's agent registered for its profile.
#include <cstdlib>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/acp/acp.h"

namespace tw::acp {

AcpAgent::AcpAgent(std::shared_ptr<const AcpProfile> profile) : profile_(std::move(profile)) {}

std::shared_ptr<AcpDriver> install_family(dispatch::App& app, std::shared_ptr<AcpAgent> agent) {
  // Registered even when the driver cannot start: the calls then fail as they would
  // without a live agent.
  driver::registry(app).add(agent->profile()->kind, agent);

  auto driver = app.try_state<AcpDriver>();
  if (!driver) {
    auto st = app.try_state<state::AppState>();
    auto emitter = app.try_state<session::TaskEventEmitter>();
    if (!st || !st->db || !emitter) return nullptr;
    AcpServices s;
    s.app = &app;
    s.store = *st->db;
    s.emitter = emitter.get();
    s.guard = app.try_state<platform::OrphanGuard>();
    driver = AcpDriver::create(std::move(s));
    driver->start_idle_reaper();
    app.manage(driver);
  }
  agent->driver_ = driver;
  return driver;
}

}  // namespace tw::acp
