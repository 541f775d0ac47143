// The remote bridge, as far as this build carries it: its status. The relay transport
// that would set the online flag in AppState is not part of this build, so the bridge
// reads as offline.
#pragma once

#include "dispatch/dispatch.h"

namespace tw::bridge {

// "online" or "offline", from the flag in AppState.
const char* bridge_status_text(bool online);

// bridge_status.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::bridge
