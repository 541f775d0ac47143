// Claude Code's and Qoder's plugin commands: their "plugin" subcommands and the
// marketplace records of their home folder.
#pragma once

#include "agent_config/plugins/family.h"

namespace tw::claude {

// Claude Code's "plugin" commands (Qoder's with `qoder`: its uninstall without "-y", its
// marketplace list shape, its ~/.qoder folder). `resolve_exe` is left to the caller.
plugins::PluginFamily plugin_family(bool qoder);

}  // namespace tw::claude
