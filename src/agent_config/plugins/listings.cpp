// The plugin records every family's listing is built from, and the readers beside them.
#include <nlohmann/json.hpp>

#include "agent_config/plugins/plugins.h"
#include "base/core/core.h"
#include "base/json/limited.h"
#include "base/text/text.h"

namespace tw::plugins {

OrderedJson installed_plugin_json(std::string id, std::string name, std::string market,
                                  std::string version, std::string scope, bool enabled,
                                  std::string description, std::vector<std::string> components) {
  OrderedJson e;
  e["id"] = std::move(id);
  e["name"] = std::move(name);
  e["marketplace"] = std::move(market);
  e["version"] = std::move(version);
  e["scope"] = std::move(scope);
  e["enabled"] = enabled;
  e["description"] = std::move(description);
  e["components"] = std::move(components);
  e["displayName"] = "";
  e["category"] = "";
  return e;
}

OrderedJson plugin_listing_json(OrderedJson installed, OrderedJson available) {
  OrderedJson out;
  out["installed"] = std::move(installed);
  out["available"] = std::move(available);
  return out;
}

std::optional<std::pair<std::string, bool>> parse_plugin_state_word(std::string_view line) {
  std::string_view t = helpers::trim_unicode(line);
  std::string_view rest;
  bool enabled = false;
  if (t.starts_with("not enabled")) {
    rest = t.substr(11);
  } else if (t.starts_with("enabled")) {
    rest = t.substr(7);
    enabled = true;
  } else if (t.starts_with("disabled")) {
    rest = t.substr(8);
  } else {
    return std::nullopt;
  }
  rest = helpers::trim_unicode(rest);
  if (rest.empty()) return std::nullopt;
  size_t end = rest.find_first_of(" \t\v\f\r\n");
  std::string_view word = rest.substr(0, end);
  return std::make_pair(std::string(helpers::trim_unicode(word)), enabled);
}

std::vector<std::pair<std::string, bool>> parse_plugin_list_text(std::string_view text) {
  std::vector<std::pair<std::string, bool>> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto e = parse_plugin_state_word(line)) out.push_back(std::move(*e));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::map<std::string, std::string> read_known_marketplaces(std::string_view text) {
  std::map<std::string, std::string> out;
  nlohmann::json root;
  try {
    root = tw::json::parse_limited(text);
  } catch (const nlohmann::json::exception&) {
    return out;
  }
  if (!root.is_object()) return out;
  for (const auto& [name, v] : root.items()) {
    if (!v.is_object()) continue;
    auto it = v.find("lastUpdated");
    if (it != v.end() && it->is_string()) out[name] = it->get<std::string>();
  }
  return out;
}

std::set<std::string> enabled_plugin_names(const nlohmann::json& settings) {
  std::set<std::string> out;
  if (!settings.is_object()) return out;
  auto it = settings.find("enabledPlugins");
  if (it == settings.end() || !it->is_object()) return out;
  for (const auto& [key, v] : it->items()) {
    if (!v.is_boolean() || !v.get<bool>()) continue;
    out.insert(key.substr(0, key.find('@')));
  }
  return out;
}

}  // namespace tw::plugins
