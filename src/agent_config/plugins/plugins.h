// Plugin records across families: the manifest members and marketplace documents that a
// family's plugin manifests are read into (Kimi Code's plugins use them). Pure readers;
// every value returned is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json.h"
#include "agent_config/plugins/listings.h"
#include "agent_config/plugins/runner.h"

namespace tw::plugins {

using Json = nlohmann::json;

// Every record is read with the strict reader: an object (unknown keys skipped, a repeated
// member refused) or an array of the members in order. Every failure throws
// tw::json::Error with the reader's text ("missing field `name`", "invalid type: null,
// expected a string", "invalid length 0, expected struct MarketplaceSource with 3
// elements", "trailing characters", ...) and, from text, " at line L column C".

// The texts that present a plugin; every member may be missing or null.
struct PluginInterface {
  std::optional<std::string> display_name;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  std::optional<std::string> developer_name;
  std::optional<std::string> website_url;
  bool operator==(const PluginInterface&) const = default;
};

// The skill a plugin runs when a session starts.
struct SessionStart {
  std::string skill;
  bool operator==(const SessionStart&) const = default;
};

// One path, several paths (in order, possibly none), or any other JSON value kept as it was.
using OneOrManyPaths = std::variant<std::string, std::vector<std::string>, Json>;

struct MarketplacePlugin {
  std::string id;
  std::optional<std::string> display_name;
  std::string source;
  bool operator==(const MarketplacePlugin&) const = default;
};

struct MarketplaceSource {
  std::string name;
  std::string url;  // empty when missing
  std::vector<MarketplacePlugin> plugins;
  bool operator==(const MarketplaceSource&) const = default;
};

// The readers of one manifest member's value. A manifest reader treats a null member as
// absent (tw::json::as_opt) before calling these.
PluginInterface read_plugin_interface(const json::Node& value);
SessionStart read_session_start(const json::Node& value);
// Fails only on malformed JSON, which the parse before it has already refused.
OneOrManyPaths read_one_or_many_paths(const json::Node& value);
MarketplacePlugin read_marketplace_plugin(const json::Node& value);
MarketplaceSource read_marketplace_source_value(const json::Node& value);
// A whole marketplace document; white space may surround the one value.
MarketplaceSource read_marketplace_source(std::string_view text);

}  // namespace tw::plugins
