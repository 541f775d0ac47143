#include "drivers/claude/plugin_family.h"

#include <map>

#include <nlohmann/json.hpp>

#include "agent_config/plugins/plugins.h"
#include "base/core/core.h"
#include "drivers/claude/plugin_listing.h"
#include "platform/folders.h"

namespace tw::claude {

namespace fs = std::filesystem;
using plugins::PluginCall;
using plugins::plugin_cli_run;
using plugins::run_plugin_cli;

plugins::PluginFamily plugin_family(bool qoder) {
  plugins::PluginFamily f;
  f.uses_workspace = true;
  f.list_plugins = [](const PluginCall& c) {
    return claude_plugin_listing(run_plugin_cli(plugin_cli_run(c, plugin_list_args(), true, true)));
  };
  f.list_marketplaces = [qoder](const PluginCall& c) {
    std::string out = run_plugin_cli(plugin_cli_run(c, marketplace_list_args(), false, true));
    std::map<std::string, std::string> dates;
    if (auto home = platform::home_dir()) {
      fs::path file = *home / (qoder ? ".qoder" : ".claude") / "plugins" / "known_marketplaces.json";
      std::error_code ec;
      if (auto text = read_file(file, ec)) dates = plugins::read_known_marketplaces(*text);
    }
    return claude_marketplace_listing(out, qoder, dates);
  };
  f.install = [](const PluginCall& c, const std::string& id, const std::string& scope) {
    run_plugin_cli(plugin_cli_run(c, plugin_install_args(id, scope), true, false));
  };
  f.uninstall = [qoder](const PluginCall& c, const std::string& id, const std::string& scope) {
    run_plugin_cli(plugin_cli_run(
        c, qoder ? qoder_plugin_uninstall_args(id, scope) : plugin_uninstall_args(id, scope), true, false));
  };
  f.set_enabled = [](const PluginCall& c, const std::string& id, const std::string& scope, bool enabled) {
    run_plugin_cli(plugin_cli_run(c, plugin_toggle_args(id, scope, enabled), true, false));
  };
  f.add_marketplace = [](const PluginCall& c, const std::string& source) {
    run_plugin_cli(plugin_cli_run(c, marketplace_add_args(source), false, false));
  };
  f.remove_marketplace = [](const PluginCall& c, const std::string& name) {
    run_plugin_cli(plugin_cli_run(c, marketplace_remove_args(name), false, false));
  };
  return f;
}

}  // namespace tw::claude
