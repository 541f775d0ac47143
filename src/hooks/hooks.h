// Commands of the MCP servers and hooks settings, as far as this build carries them:
// whether the administrator's managed Claude Code settings turn every hook off.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "dispatch/dispatch.h"

namespace tw::hooks {

// get_managed_disable_all_hooks. `managed_paths` lists where the managed settings may be
// (Claude Code's own places unless a test gives others).
void register_commands(dispatch::Dispatcher& d,
                       std::function<std::vector<std::filesystem::path>()> managed_paths = {});

}  // namespace tw::hooks
