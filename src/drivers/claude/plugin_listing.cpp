// The plugin listings of Claude Code and Qoder, read with the strict JSON reader so that a
// failure names the member and the place in the CLI's output, and their argument lists.
#include "drivers/claude/plugin_listing.h"

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/json.h"
#include "base/json/limited.h"
#include "base/text/text.h"

namespace tw::claude {

namespace fs = std::filesystem;
using plugins::OrderedJson;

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
  auto text = read_file(folder / kPluginManifest, ec);
  if (!text) return std::nullopt;
  try {
    return tw::json::parse_limited(*text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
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
          .defaulted("installed",
                     [&](const json::Node& v) { installed = json::as_list(v, read_installed); })
          .defaulted("available",
                     [&](const json::Node& v) { available = json::as_list(v, read_available); })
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
    inst.push_back(plugins::installed_plugin_json(p.id, std::move(name), std::move(market),
                                                  p.version, p.scope, p.enabled,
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
  return plugins::plugin_listing_json(std::move(inst), std::move(avail));
}

OrderedJson claude_marketplace_listing(std::string_view output, bool qoder,
                                       const std::map<std::string, std::string>& dates) {
  std::vector<RawMarketplace> markets;
  try {
    markets = json::read_text(output, [&](const json::Node& root) {
      return json::as_list(root, qoder ? read_qoder_marketplace : read_marketplace);
    });
  } catch (const json::Error& e) {
    throw AppError::internal(
        std::string(qoder ? "parse qoder marketplace list: " : "parse marketplace list: ") +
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

std::vector<std::string> plugin_list_args() {
  return {"plugin", "list", "--available", "--json"};
}
std::vector<std::string> marketplace_list_args() {
  return {"plugin", "marketplace", "list", "--json"};
}

std::vector<std::string> plugin_install_args(std::string_view id, std::string_view scope) {
  return {"plugin", "install", plugins::plugin_id_arg(id), "--scope",
          plugins::plugin_scope_arg(scope)};
}
std::vector<std::string> plugin_uninstall_args(std::string_view id, std::string_view scope) {
  return {"plugin",
          "uninstall",
          plugins::plugin_id_arg(id),
          "--scope",
          plugins::plugin_scope_arg(scope),
          "-y"};
}
std::vector<std::string> qoder_plugin_uninstall_args(std::string_view id, std::string_view scope) {
  return {"plugin", "uninstall", plugins::plugin_id_arg(id), "--scope",
          plugins::plugin_scope_arg(scope)};
}
std::vector<std::string> plugin_toggle_args(std::string_view id, std::string_view scope,
                                            bool enabled) {
  return {"plugin", enabled ? "enable" : "disable", plugins::plugin_id_arg(id), "--scope",
          plugins::plugin_scope_arg(scope)};
}
std::vector<std::string> marketplace_add_args(std::string_view source) {
  return {"plugin", "marketplace", "add", plugins::positional_arg(source, "非法的市场来源:")};
}
std::vector<std::string> marketplace_remove_args(std::string_view name) {
  return {"plugin", "marketplace", "remove", plugins::positional_arg(name, "非法的市场名称:")};
}

}  // namespace tw::claude
