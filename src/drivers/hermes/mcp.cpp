#include "drivers/hermes/mcp.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "drivers/hermes/hermes.h"

namespace tw::mcp {

namespace {

using hermes::YamlValue;

constexpr std::array<std::string_view, 6> kManaged = {"command", "args", "env", "url", "headers", "enabled"};

YamlValue servers_of(const YamlValue& block) { return block.is_map() ? block : YamlValue::mapping(); }

// One read-change-write of the block; `change` edits a copy of it (empty when absent or
// not a mapping). An empty block is removed from the file.
void edit_servers(const std::function<void(YamlValue&)>& change) {
  hermes::hermes_yaml_update(hermes::hermes_config_path(), "mcp_servers",
                             [&](const YamlValue& cur) -> std::optional<YamlValue> {
                               YamlValue servers = servers_of(cur);
                               change(servers);
                               if (servers.entries().empty()) return YamlValue::null();
                               return servers;
                             });
}

}  // namespace

nlohmann::ordered_json HermesMcpEntry::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = "user|" + name;
  j["name"] = name;
  j["scope"] = "user";
  j["transport"] = transport;
  j["summary"] = mcp_server_summary(*config);
  j["enabled"] = enabled;
  j["config"] = nlohmann::ordered_json::parse(config->dump());
  return j;
}

YamlValue hermes_mcp_merge_entry(const Json& form, const YamlValue* existing) {
  YamlValue entry = existing && existing->is_map() ? *existing : YamlValue::mapping();
  for (auto key : kManaged) entry.swap_remove(key);
  if (form.is_object()) {
    for (auto key : kManaged) {
      auto it = form.find(std::string(key));
      if (it != form.end()) entry.entries().push_back({YamlValue::string(std::string(key)), hermes::yaml_from_json(*it)});
    }
  }
  return entry;
}

HermesMcpEntry hermes_mcp_entry(std::string name, const YamlValue& entry) {
  HermesMcpEntry out;
  out.name = std::move(name);
  out.transport = entry.find("command") ? "stdio" : entry.find("url") ? "http" : "";
  const YamlValue* enabled = entry.find("enabled");
  out.enabled = enabled && enabled->as_bool() ? *enabled->as_bool() : true;
  out.config = entry.to_json().value_or(Json());
  if (out.config->is_object() && !out.transport.empty()) (*out.config)["type"] = out.transport;
  return out;
}

std::vector<HermesMcpEntry> hermes_mcp_list() {
  YamlValue servers = servers_of(hermes::hermes_config_read_key("mcp_servers"));
  std::vector<HermesMcpEntry> out;
  for (const auto& e : servers.entries()) {
    if (!e.key.is_string()) continue;
    out.push_back(hermes_mcp_entry(e.key.text(), e.value));
  }
  return out;
}

void hermes_mcp_create(std::string_view name, const Json& form) {
  validate_mcp_server_config(name, form);
  edit_servers([&](YamlValue& servers) {
    if (servers.find(name)) throw AppError::invalid("同范围已存在同名 MCP：" + std::string(name));
    servers.insert(name, hermes_mcp_merge_entry(form, nullptr));
  });
}

void hermes_mcp_update(std::string_view name, const Json& form) {
  validate_mcp_server_config(name, form);
  edit_servers([&](YamlValue& servers) { servers.insert(name, hermes_mcp_merge_entry(form, servers.find(name))); });
}

void hermes_mcp_delete(std::string_view name) {
  edit_servers([&](YamlValue& servers) { servers.swap_remove(name); });
}

void hermes_mcp_set_enabled(std::string_view name, bool enabled) {
  edit_servers([&](YamlValue& servers) {
    YamlValue* entry = servers.find(name);
    if (!entry) throw AppError::not_found("mcp server " + std::string(name));
    if (!entry->is_map()) *entry = YamlValue::mapping();
    entry->insert("enabled", YamlValue::boolean(enabled));
  });
}

McpFamilyEditor hermes_mcp_editor() {
  McpFamilyEditor e;
  e.refuse = [](McpOp op, std::optional<McpScope> scope, bool has_workspace_id) {
    bool refused = op == McpOp::kList ? has_workspace_id : scope == McpScope::kWorkspace;
    if (refused) throw AppError::invalid("Hermes 的 MCP 配置仅用户级(~/.hermes/config.yaml)");
  };
  e.list = [](const McpPlace&) {
    std::vector<McpServerEntry> out;
    for (auto& h : hermes_mcp_list()) {
      out.push_back(mcp_entry_from_json(McpScope::kUser, h.name, *h.config, h.enabled));
      // The transport derived from the entry, also when the file wrote no "type".
      out.back().transport = h.transport;
    }
    return out;
  };
  e.create = [](const McpPlace&, McpScope, std::string_view n, const Json& c) { hermes_mcp_create(n, c); };
  e.update = [](const McpPlace&, McpScope, std::string_view n, const Json& c) { hermes_mcp_update(n, c); };
  e.remove = [](const McpPlace&, McpScope, std::string_view n) { hermes_mcp_delete(n); };
  e.set_enabled = [](const McpPlace&, McpScope, std::string_view n, bool on) { hermes_mcp_set_enabled(n, on); };
  return e;
}

}  // namespace tw::mcp
