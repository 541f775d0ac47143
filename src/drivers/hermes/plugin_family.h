// Hermes' plugin commands: its "plugins" subcommands; it has no marketplaces.
#pragma once

#include "agent_config/plugins/family.h"

namespace tw::hermes {

// `resolve_exe` is left to the caller.
plugins::PluginFamily plugin_family();

}  // namespace tw::hermes
