// The Claude-family and Hermes plugin listings, read with the strict JSON reader so that
// a failure names the member and the place in the CLI's output.
#include "agent_config/plugins/plugins.h"
#include "base/core/core.h"
#include "base/json/limited.h"
#include "base/text/text.h"

namespace tw::plugins {

namespace fs = std::filesystem;

namespace {

struct RawInstalled {
  std::string id, scope, version, install_path;
  bool enabled = false;
};
struct RawAvailable {
  std::string plugin_id, name, marketplace_name;
  std::optional<std::string> description;
};
struct RawMarketplace {
  std::string name, source;
  std::optional<std::string> url, repo, path;
};

RawInstalled read_installed(const json::Node& v) {
  RawInstalled r;
  json::Record("RawInstalled")
      .required("id", r.id, json::as_string)
      .defaulted("scope", r.scope, json::as_string)
      .defaulted("version", r.version, json::as_string)
      .defaulted("installPath", r.install_path, json::as_string)
      .defaulted("enabled", r.enabled, json::as_bool)
      .read(v);
  return r;
}

RawAvailable read_available(const json::Node& v) {
  RawAvailable r;
  json::Record("RawAvailable")
      .required("pluginId", r.plugin_id, json::as_string)
      .defaulted("name", r.name, json::as_string)
      .optional("description", r.description, json::as_string)
      .defaulted("marketplaceName", r.marketplace_name, json::as_string)
      .read(v);
  return r;
}

// The four source members, as Claude Code prints them at the top level and Qoder inside
// "source".
json::Record& source_members(json::Record& rec, RawMarketplace& r) {
  return rec.defaulted("source", r.source, json::as_string)
      .optional("url", r.url, json::as_string)
      .optional("repo", r.repo, json::as_string)
      .optional("path", r.path, json::as_string);
}

RawMarketplace read_marketplace(const json::Node& v) {
  RawMarketplace r;
  json::Record rec("RawMarketplace");
  rec.required("name", r.name, json::as_string);
  source_members(rec, r).read(v);
  return r;
}

RawMarketplace read_qoder_marketplace(const json::Node& v) {
  RawMarketplace r;
  json::Record("QoderRawMarketplace")
      .required("name", r.name, json::as_string)
      .defaulted("source",
                 [&r](const json::Node& s) {
                   json::Record rec("QoderMarketplaceSource");
                   source_members(rec, r).read(s);
                 })
      .read(v);
  return r;
}

bool dir_has_entries(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return false;
  fs::directory_iterator it(p, ec);
  return !ec && it != fs::directory_iterator();
}

std::optional<nlohmann::json> read_manifest(const fs::path& folder) {
  std::error_code ec;
  auto text = read_file(folder / ".claude-plugin" / "plugin.json", ec);
  if (!text) return std::nullopt;
  try {
    return tw::json::parse_limited(*text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

OrderedJson entry_json(std::string id, std::string name, std::string market, std::string version, std::string scope,
                       bool enabled, std::string description, std::vector<std::string> components) {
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

OrderedJson listing(OrderedJson installed, OrderedJson available) {
  OrderedJson out;
  out["installed"] = std::move(installed);
  out["available"] = std::move(available);
  return out;
}

}  // namespace

std::string plugin_manifest_description(const fs::path& folder) {
  auto m = read_manifest(folder);
  if (!m || !m->is_object()) return {};
  auto it = m->find("description");
  return it != m->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> plugin_components(const fs::path& folder) {
  std::vector<std::string> out;
  if (dir_has_entries(folder / "skills")) out.push_back("skill");
  if (dir_has_entries(folder / "commands")) out.push_back("command");
  if (dir_has_entries(folder / "agents")) out.push_back("agent");
  bool hook = dir_has_entries(folder / "hooks");
  if (!hook) {
    auto m = read_manifest(folder);
    hook = m && m->is_object() && m->contains("hooks");
  }
  if (hook) out.push_back("hook");
  return out;
}

OrderedJson claude_plugin_listing(std::string_view output) {
  std::vector<RawInstalled> installed;
  std::vector<RawAvailable> available;
  try {
    json::read_text(output, [&](const json::Node& root) {
      json::Record("RawListOutput")
          .defaulted("installed", [&](const json::Node& v) { installed = json::as_list(v, read_installed); })
          .defaulted("available", [&](const json::Node& v) { available = json::as_list(v, read_available); })
          .read(root);
    });
  } catch (const json::Error& e) {
    throw AppError::internal(std::string("parse plugin list: ") + e.what());
  }
  OrderedJson inst = OrderedJson::array();
  for (auto& p : installed) {
    size_t at = p.id.find('@');
    std::string name = at == std::string::npos ? p.id : p.id.substr(0, at);
    std::string market = at == std::string::npos ? std::string() : p.id.substr(at + 1);
    // Built-in plugins come without a folder; a relative one would be read against our
    // own working folder, which is no plugin's.
    fs::path folder(p.install_path);
    std::string description;
    std::vector<std::string> components;
    if (!p.install_path.empty() && folder.is_absolute()) {
      description = plugin_manifest_description(folder);
      components = plugin_components(folder);
    }
    inst.push_back(entry_json(p.id, std::move(name), std::move(market), p.version, p.scope, p.enabled,
                              std::move(description), std::move(components)));
  }
  OrderedJson avail = OrderedJson::array();
  for (auto& a : available) {
    OrderedJson e;
    e["pluginId"] = a.plugin_id;
    e["name"] = a.name;
    e["marketplace"] = a.marketplace_name;
    e["description"] = a.description.value_or("");
    e["displayName"] = "";
    e["category"] = "";
    avail.push_back(std::move(e));
  }
  return listing(std::move(inst), std::move(avail));
}

OrderedJson claude_marketplace_listing(std::string_view output, bool qoder,
                                       const std::map<std::string, std::string>& dates) {
  std::vector<RawMarketplace> markets;
  try {
    markets = json::read_text(output, [&](const json::Node& root) {
      return json::as_list(root, qoder ? read_qoder_marketplace : read_marketplace);
    });
  } catch (const json::Error& e) {
    throw AppError::internal(std::string(qoder ? "parse qoder marketplace list: " : "parse marketplace list: ") +
                             e.what());
  }
  OrderedJson out = OrderedJson::array();
  for (auto& m : markets) {
    OrderedJson e;
    e["name"] = m.name;
    e["source"] = m.repo ? *m.repo : m.url ? *m.url : m.path ? *m.path : m.source;
    auto d = dates.find(m.name);
    e["lastUpdated"] = d == dates.end() ? OrderedJson(nullptr) : OrderedJson(d->second);
    e["displayName"] = "";
    e["sourceType"] = nullptr;
    e["configured"] = true;
    out.push_back(std::move(e));
  }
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

OrderedJson hermes_plugin_listing(std::string_view output) {
  std::vector<std::pair<std::string, bool>> items;
  try {
    items = json::read_text(output, [](const json::Node& root) {
      return json::as_list(root, [](const json::Node& v) {
        std::string name, status;
        json::Record("RawItem").required("name", name, json::as_string).required("status", status, json::as_string).read(v);
        return std::make_pair(name, status == "enabled");
      });
    });
  } catch (const json::Error&) {
    items = parse_plugin_list_text(output);
  }
  OrderedJson inst = OrderedJson::array();
  for (auto& [name, enabled] : items) inst.push_back(entry_json(name, name, "hermes", "", "", enabled, "", {}));
  return listing(std::move(inst), OrderedJson::array());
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
