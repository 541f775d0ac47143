// Manifest and marketplace records, read with the strict reader so that a record's
// failure names the member and the place in the text.
#include <nlohmann/json.hpp>

#include "agent_config/plugins/plugins.h"

namespace tw::plugins {

namespace {

// Optional texts: null and a missing member (or array element) both give none.
json::Record::Reader opt_text(std::optional<std::string>& out) {
  return [&out](const json::Node& v) { out = json::as_opt_string(v); };
}

Json node_to_json(const json::Node& v) {
  switch (v.kind) {
    case json::Kind::kNull: return nullptr;
    case json::Kind::kBool: return v.boolean;
    case json::Kind::kUnsigned: return v.u;
    case json::Kind::kSigned: return v.i;
    case json::Kind::kFloat: return v.f;
    case json::Kind::kString: return v.str;
    case json::Kind::kArray: {
      Json out = Json::array();
      for (const auto& item : v.items) out.push_back(node_to_json(item));
      return out;
    }
    case json::Kind::kObject: {
      Json out = Json::object();
      for (const auto& m : v.members) out[m.key] = node_to_json(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

PluginInterface read_plugin_interface(const json::Node& value) {
  PluginInterface p;
  json::Record("PluginInterface")
      .defaulted("display_name", opt_text(p.display_name))
      .defaulted("short_description", opt_text(p.short_description))
      .defaulted("long_description", opt_text(p.long_description))
      .defaulted("developer_name", opt_text(p.developer_name))
      .defaulted("website_url", opt_text(p.website_url))
      .read(value);
  return p;
}

SessionStart read_session_start(const json::Node& value) {
  SessionStart s;
  json::Record("SessionStart").required("skill", s.skill, json::as_string).read(value);
  return s;
}

OneOrManyPaths read_one_or_many_paths(const json::Node& value) {
  if (value.kind == json::Kind::kString) return value.str;
  if (value.kind == json::Kind::kArray) {
    std::vector<std::string> paths;
    for (const auto& item : value.items) {
      if (item.kind != json::Kind::kString) return node_to_json(value);
      paths.push_back(item.str);
    }
    return paths;
  }
  return node_to_json(value);
}

MarketplacePlugin read_marketplace_plugin(const json::Node& value) {
  MarketplacePlugin p;
  json::Record("MarketplacePlugin")
      .required("id", p.id, json::as_string)
      .defaulted("display_name", opt_text(p.display_name))
      .required("source", p.source, json::as_string)
      .read(value);
  return p;
}

MarketplaceSource read_marketplace_source_value(const json::Node& value) {
  MarketplaceSource m;
  json::Record("MarketplaceSource")
      .required("name", m.name, json::as_string)
      .defaulted("url", m.url, json::as_string)
      .defaulted("plugins", m.plugins, [](const json::Node& v) { return json::as_list(v, read_marketplace_plugin); })
      .read(value);
  return m;
}

MarketplaceSource read_marketplace_source(std::string_view text) {
  return json::read_text(text, read_marketplace_source_value);
}

}  // namespace tw::plugins
