#include "drivers/hermes/plugin_family.h"

#include <nlohmann/json.hpp>

#include "agent_config/plugins/plugins.h"
#include "drivers/hermes/plugin_listing.h"

namespace tw::hermes {

using plugins::PluginCall;
using plugins::plugin_cli_run;
using plugins::run_plugin_cli;

plugins::PluginFamily plugin_family() {
  plugins::PluginFamily f;
  f.marketplace_refusal = "Hermes 插件无 marketplace,从 git 安装:hermes plugins install <user/repo>";
  f.list_plugins = [](const PluginCall& c) {
    return hermes_plugin_listing(run_plugin_cli(plugin_cli_run(c, hermes_plugin_list_args(), false, true)));
  };
  f.install = [](const PluginCall& c, const std::string& id, const std::string&) {
    run_plugin_cli(plugin_cli_run(c, hermes_plugin_install_args(id), false, false));
  };
  f.uninstall = [](const PluginCall& c, const std::string& id, const std::string&) {
    run_plugin_cli(plugin_cli_run(c, hermes_plugin_uninstall_args(id), false, false));
  };
  f.set_enabled = [](const PluginCall& c, const std::string& id, const std::string&, bool enabled) {
    run_plugin_cli(plugin_cli_run(c, hermes_plugin_toggle_args(id, enabled), false, false));
  };
  return f;
}

}  // namespace tw::hermes
