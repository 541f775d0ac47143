// Hook groups declared by enabled Codex plugins.
#include "drivers/codex/hook_plugins.h"

#include <algorithm>
#include <string_view>

#include "agent_config/hooks/settings_layout.h"
#include "base/config_files/config_files.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/plugins.h"
#include "drivers/launch/cli_path.h"

namespace tw::hooks {

namespace {

// A plugin without hooks/hooks.json declares its hooks in the manifest of the plugin
// layout the hooks page has always read for Codex too.
constexpr std::string_view kHookManifest = ".claude-plugin/plugin.json";

}  // namespace

std::vector<HookGroup> codex_plugin_hook_groups() {
  const auto home = codex::codex_home_dir();
  auto doc = config_files::read_toml_document(home / "config.toml");
  auto plugins = doc.get({"plugins"});
  if (!plugins || !plugins->is_table_like()) return {};
  std::vector<std::string> keys;
  for (const auto& [key, value] : plugins->entries()) {
    const config_files::TomlValue* enabled = value.is_table_like() ? value.find("enabled") : nullptr;
    if (enabled && enabled->as_boolean() == std::optional<bool>(false)) continue;
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<PluginRef> refs;
  for (const auto& key : keys) {
    auto [name, market] = split_plugin_id(key);
    if (auto dir = codex::codex_plugin_cache_dir(home, market, name)) refs.push_back({dir->path, name});
  }
  return plugin_hook_groups(refs, kHookManifest);
}

}  // namespace tw::hooks
