// Hermes' plugin listing read into the records the plugins page shows, and the argument
// lists of its "plugins" subcommands. Pure: no CLI is run here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent_config/plugins/plugins.h"

namespace tw::hermes {

// `plugins list --json`: an array of {name, status}, else the text form; output that is
// neither gives no plugins. `available` is always empty.
plugins::OrderedJson hermes_plugin_listing(std::string_view output);

// Every id goes through positional_arg.
std::vector<std::string> hermes_plugin_list_args();  // plugins list --json
std::vector<std::string> hermes_plugin_install_args(std::string_view id);
std::vector<std::string> hermes_plugin_uninstall_args(std::string_view id);
std::vector<std::string> hermes_plugin_toggle_args(std::string_view id, bool enabled);

}  // namespace tw::hermes
