// Hermes's MCP servers: the `mcp_servers` block of ~/.hermes/config.yaml, a mapping from
// server name to an entry. Six keys of an entry are managed from the server form
// (command, args, env, url, headers, enabled); every other key is carried through. The
// kind of server is not stored: `command` makes it stdio, else `url` makes it http.
// Hermes servers exist only at user level. Blocking file work: run on the blocking pool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent_config/mcp/mcp.h"
#include "base/core/json_box.h"
#include "drivers/hermes/yaml.h"

namespace tw::mcp {

// One listed Hermes server, in the listed record's form.
struct HermesMcpEntry {
  std::string name;
  std::string transport;  // "stdio", "http" or ""
  bool enabled = true;
  json::Box config;  // the entry as JSON (null when it has none), `type` set to a known transport

  // {id: "user|<name>", name, scope: "user", transport, summary, enabled, config}
  nlohmann::ordered_json to_json() const;
};

// An entry from a server form and the existing entry (or none): the existing entry's
// unmanaged keys first, then the managed keys the form holds, in the managed order.
hermes::YamlValue hermes_mcp_merge_entry(const Json& form, const hermes::YamlValue* existing);
// The listed form of one entry.
HermesMcpEntry hermes_mcp_entry(std::string name, const hermes::YamlValue& entry);

std::vector<HermesMcpEntry> hermes_mcp_list();
// Refuses a name already present: Invalid "同范围已存在同名 MCP：" + name.
void hermes_mcp_create(std::string_view name, const Json& form);
// Keeps the entry's unmanaged keys; a missing name is created.
void hermes_mcp_update(std::string_view name, const Json& form);
// An absent name is not an error; the last server removed drops `mcp_servers`.
void hermes_mcp_delete(std::string_view name);
// NotFound "mcp server " + name when absent.
void hermes_mcp_set_enabled(std::string_view name, bool enabled);

// The MCP commands' editor: user level only, refused with
// "Hermes 的 MCP 配置仅用户级(~/.hermes/config.yaml)" for a listing with a workspace id and
// for the workspace scope of every edit.
McpFamilyEditor hermes_mcp_editor();

}  // namespace tw::mcp
