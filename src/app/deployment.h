// The bots' service hosts as the deployment configuration names them.
#pragma once

#include "features/bots/endpoints.h"
#include "platform/deployment.h"

namespace tw::app {

// ilinkBaseUrl, feishuAccountsUrl, feishuOpenUrl over the bots' defaults.
bots::BotEndpoints bot_endpoints(const platform::Deployment& d);

}  // namespace tw::app
