// The skill commands with every family's listing and switch. Private to the app room.
#pragma once

#include "dispatch/dispatcher.h"

namespace tw::app {

void register_skill_commands(dispatch::Dispatcher& d);

}  // namespace tw::app
