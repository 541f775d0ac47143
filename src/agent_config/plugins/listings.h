// The records the plugins page shows, which each family's listing is read into, and the
// small readers beside them (a plugin list in text, the marketplaces' update dates, the
// enabledPlugins setting). Pure: no CLI is run here. Included through plugins.h.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::plugins {

using OrderedJson = nlohmann::ordered_json;

// One installed plugin as the plugins page shows it ("displayName" and "category" empty).
OrderedJson installed_plugin_json(std::string id, std::string name, std::string market,
                                  std::string version, std::string scope, bool enabled,
                                  std::string description, std::vector<std::string> components);
// A family's whole listing: {installed, available}.
OrderedJson plugin_listing_json(OrderedJson installed, OrderedJson available);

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

}  // namespace tw::plugins
