// The uniform list record, the scope's names, the project key and the "mcpServers" object.
#include <nlohmann/json.hpp>

#include "agent_config/mcp/mcp.h"
#include "base/core/core.h"

namespace tw::mcp {

std::string_view mcp_scope_name(McpScope scope) {
  switch (scope) {
    case McpScope::kUser: return "user";
    case McpScope::kWorkspace: return "workspace";
    case McpScope::kLocal: return "local";
  }
  return "user";
}

McpScope mcp_scope_from_name(std::string_view name) {
  if (name == "user") return McpScope::kUser;
  if (name == "workspace") return McpScope::kWorkspace;
  if (name == "local") return McpScope::kLocal;
  throw AppError::invalid("unknown variant `" + std::string(name) + "`, expected `user`, `workspace` or `local`");
}

nlohmann::ordered_json McpServerEntry::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["scope"] = mcp_scope_name(scope);
  j["transport"] = transport;
  j["summary"] = summary;
  j["enabled"] = enabled;
  // The definition keeps the byte order of its keys, as the files hold them.
  j["config"] = nlohmann::ordered_json::parse(config->dump());
  return j;
}

McpServerEntry mcp_entry_from_json(McpScope scope, std::string name, Json definition, bool enabled) {
  McpServerEntry e;
  e.id = std::string(mcp_scope_name(scope)) + "|" + name;
  e.name = std::move(name);
  e.scope = scope;
  if (definition.is_object()) {
    auto t = definition.find("type");
    if (t != definition.end() && t->is_string()) e.transport = t->get<std::string>();
  }
  e.summary = mcp_server_summary(definition);
  e.enabled = enabled;
  e.config = std::move(definition);
  return e;
}

const Json* json_member(const Json* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

void put_settings_mcp_server(Json& doc, std::string_view name, const Json& definition) {
  if (!doc.is_object()) doc = Json::object();
  Json& servers = doc["mcpServers"];
  if (!servers.is_object()) servers = Json::object();
  servers[std::string(name)] = definition;
}

std::vector<McpServerEntry> mcp_entries_of(const Json* servers, McpScope scope,
                                           const std::function<bool(const std::string&, const Json&)>& enabled) {
  std::vector<McpServerEntry> out;
  if (!servers || !servers->is_object()) return out;
  for (const auto& [name, value] : servers->items()) {
    out.push_back(mcp_entry_from_json(scope, name, value, enabled(name, value)));
  }
  return out;
}

}  // namespace tw::mcp
