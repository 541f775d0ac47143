// The bots dialog's commands: list, create, rename, enable, reply level, unbind, delete,
// the login that binds a bot, the code a chat sends to activate itself, and the Feishu
// bots' connection states. AppState, the BotManager and ConnectionStates must be managed
// state.
#pragma once

#include "dispatch/dispatcher.h"
#include "features/bots/endpoints.h"

namespace tw::bots {

void register_commands(dispatch::Dispatcher& d, BotEndpoints endpoints);

}  // namespace tw::bots
