// The bots dialog's commands: list, create, rename, enable, reply level, unbind, delete,
// the login that binds a bot, and the code a chat sends to activate itself. AppState and
// the BotManager must be managed state.
#pragma once

#include "dispatch/dispatch.h"
#include "features/bots/endpoints.h"

namespace tw::bots {

void register_commands(dispatch::Dispatcher& d, BotEndpoints endpoints);

}  // namespace tw::bots
