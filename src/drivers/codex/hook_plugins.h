// The read-only hook groups of the plugins enabled in the Codex configuration, found in
// each plugin's newest cached copy.
#pragma once

#include <vector>

#include "agent_config/hooks/hooks.h"

namespace tw::hooks {

// Plugins of the `plugins` table of config.toml in key order, those whose `enabled` is the
// boolean false left out, each read from codex_plugin_cache_dir's folder (a plugin with
// no cached copy is skipped). codex_home_dir's and read_toml_document's errors.
std::vector<HookGroup> codex_plugin_hook_groups();

}  // namespace tw::hooks
