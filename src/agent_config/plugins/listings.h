// What the Claude-family and Hermes plugin listings print, read into the records the
// plugins page shows, and the small readers beside them (an installed plugin's folder,
// the marketplaces' update dates, the enabledPlugins setting). Pure: no CLI is run here.
// Included through plugins.h.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::plugins {

using OrderedJson = nlohmann::ordered_json;

// `plugin list --available --json` of Claude Code or Qoder as {installed, available}:
// each installed plugin's id split at its first "@", its description and components read
// from its installPath (an empty or relative path gives none). Internal
// "parse plugin list: {}" when the output is not that document (a warning line before
// the JSON included).
OrderedJson claude_plugin_listing(std::string_view output);

// `plugin marketplace list --json` as MarketplaceEntry records, in the CLI's order, each
// with its date from `dates`. Qoder nests the source members in a "source" object.
// Internal "parse marketplace list: {}" / "parse qoder marketplace list: {}".
OrderedJson claude_marketplace_listing(std::string_view output, bool qoder,
                                       const std::map<std::string, std::string>& dates);

// `plugins list --json` of Hermes: an array of {name, status}, else the text form; output
// that is neither gives no plugins. `available` is always empty.
OrderedJson hermes_plugin_listing(std::string_view output);

// One line of a plugin list in text: after trimming, "not enabled", "enabled" or
// "disabled" (a prefix, case-sensitive), then the first word after it is the name.
std::optional<std::pair<std::string, bool>> parse_plugin_state_word(std::string_view line);
// Every line that gives an entry, in order; a "\r" before each "\n" is dropped.
std::vector<std::pair<std::string, bool>> parse_plugin_list_text(std::string_view text);

// Marketplace name → the text "lastUpdated" of its object; empty for anything else.
std::map<std::string, std::string> read_known_marketplaces(std::string_view text);

// The plugin names (the part of each key before its first "@") whose enabledPlugins value
// is the boolean true.
std::set<std::string> enabled_plugin_names(const nlohmann::json& settings);

// The text "description" of <folder>/.claude-plugin/plugin.json, else empty.
std::string plugin_manifest_description(const std::filesystem::path& folder);
// "skill", "command", "agent" for non-empty skills/, commands/, agents/ folders, then
// "hook" for a non-empty hooks/ folder or a manifest member "hooks" of any value.
std::vector<std::string> plugin_components(const std::filesystem::path& folder);

}  // namespace tw::plugins
