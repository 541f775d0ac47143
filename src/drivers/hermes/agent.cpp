// Hermes' set-up: its agent registered on the ACP driver.
#include "base/core/core.h"
#include "drivers/hermes/hermes.h"

namespace tw::hermes {

HermesAgent::HermesAgent() : acp::AcpAgent(hermes_profile()) {}

void install(dispatch::App& app) { acp::install_family(app, std::make_shared<HermesAgent>()); }

}  // namespace tw::hermes
