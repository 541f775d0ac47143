// The plugin listings of Claude Code and Qoder read into the records the plugins page
// shows, an installed plugin's folder, and the "plugin" subcommands' argument lists. Pure:
// no CLI is run here.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/plugins/plugins.h"

namespace tw::claude {

// `plugin list --available --json` as {installed, available}: each installed plugin's id
// split at its first "@", its description and components read from its installPath (an
// empty or relative path gives none). Internal "parse plugin list: {}" when the output is
// not that document (a warning line before the JSON included).
plugins::OrderedJson claude_plugin_listing(std::string_view output);

// `plugin marketplace list --json` as MarketplaceEntry records, in the CLI's order, each
// with its date from `dates`. Qoder nests the source members in a "source" object.
// Internal "parse marketplace list: {}" / "parse qoder marketplace list: {}".
plugins::OrderedJson claude_marketplace_listing(std::string_view output, bool qoder,
                                                const std::map<std::string, std::string>& dates);

// Where a plugin keeps its manifest, inside its folder.
inline constexpr std::string_view kPluginManifest = ".claude-plugin/plugin.json";
// The text "description" of the folder's manifest, else empty.
std::string plugin_manifest_description(const std::filesystem::path& folder);
// "skill", "command", "agent" for non-empty skills/, commands/, agents/ folders, then
// "hook" for a non-empty hooks/ folder or a manifest member "hooks" of any value.
std::vector<std::string> plugin_components(const std::filesystem::path& folder);

// The argument lists. Every value goes through positional_arg.
std::vector<std::string> plugin_list_args();       // plugin list --available --json
std::vector<std::string> marketplace_list_args();  // plugin marketplace list --json
std::vector<std::string> plugin_install_args(std::string_view id, std::string_view scope);
// Claude Code asks for confirmation without "-y"; Qoder knows no such flag.
std::vector<std::string> plugin_uninstall_args(std::string_view id, std::string_view scope);
std::vector<std::string> qoder_plugin_uninstall_args(std::string_view id, std::string_view scope);
std::vector<std::string> plugin_toggle_args(std::string_view id, std::string_view scope,
                                            bool enabled);
std::vector<std::string> marketplace_add_args(std::string_view source);
std::vector<std::string> marketplace_remove_args(std::string_view name);

}  // namespace tw::claude
