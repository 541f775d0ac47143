// MCP server definitions as the MCP settings page sends and lists them, whatever agent
// family keeps them: the check every family's editor runs before writing one, the one-line
// summary, the uniform list record, the "mcpServers" object shared by the Claude-style
// files, and the commands that hand each family's files to that family's editor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/json_box.h"

namespace tw::dispatch {
class App;
class Dispatcher;
}  // namespace tw::dispatch

namespace tw::store {
enum class CliKind;
}

namespace tw::mcp {

using Json = nlohmann::json;

// Checks a server definition ({type, command, args, env} or {type, url, headers}) before it
// is written. Throws AppError::invalid, first failure in this order: "MCP 名称不能为空",
// "配置必须是 JSON 对象", "缺少 type 字段", "stdio 类型必须填写命令", "env 必须是 JSON 对象",
// "{type} 类型必须填写 URL", "headers 必须是 JSON 对象", "不支持的类型：{type}". Blank means
// empty after trimming Unicode white space; nothing is changed.
void validate_mcp_server_config(std::string_view name, const Json& definition);

// "npx -y pkg" for a stdio server (string args only), the URL for http and sse, else empty.
std::string mcp_server_summary(const Json& definition);

// Where a definition lives: the family's per-user file, a file in the workspace, or (Qoder)
// the workspace's private file that its CLI writes by default.
enum class McpScope { kUser, kWorkspace, kLocal };
// "user", "workspace", "local".
std::string_view mcp_scope_name(McpScope scope);
// Only the three names above; AppError::invalid "unknown variant `{name}`, expected `user`,
// `workspace` or `local`" otherwise.
McpScope mcp_scope_from_name(std::string_view name);

// One listed server, as the page receives it.
struct McpServerEntry {
  std::string id;  // "{scope}|{name}"
  std::string name;
  McpScope scope = McpScope::kUser;
  std::string transport;  // the definition's text "type", else ""
  std::string summary;
  bool enabled = true;
  json::Box config;

  // {id, name, scope, transport, summary, enabled, config}, in this order.
  nlohmann::ordered_json to_json() const;
};

// The record of one stored server: id from scope and name, transport from a text "type",
// summary from the definition.
McpServerEntry mcp_entry_from_json(McpScope scope, std::string name, Json definition, bool enabled);

// The "mcpServers" object of a Claude-style document (root, or a project of .claude.json).
// Sets `name` to the definition, making the root and "mcpServers" objects first when they
// are anything else.
void put_settings_mcp_server(Json& doc, std::string_view name, const Json& definition);
// Records of every member of `servers` (when an object) in key order; `enabled` decides each
// one's flag from its name and stored value.
std::vector<McpServerEntry> mcp_entries_of(const Json* servers, McpScope scope,
                                           const std::function<bool(const std::string&, const Json&)>& enabled);
// The member `key` of `object` when `object` is an object that has it, else null.
const Json* json_member(const Json* object, std::string_view key);

// ---------------------------------------------------------------------------------------
// One family's MCP editor. The commands resolve what the family's files need of the active
// workspace, refuse what the family lacks, then run the operation on the blocking pool.

enum class McpOp { kList, kCreate, kUpdate, kDelete, kSetEnabled };

// What the commands found for the active workspace.
struct McpPlace {
  std::optional<std::filesystem::path> root;
  // The root as the family's file keys the project (only for families that ask for it).
  std::optional<std::string> project_key;
};

struct McpFamilyEditor {
  enum class Needs { kNothing, kWorkspaceRoot, kProjectKey };
  Needs needs = Needs::kNothing;
  // How the family's file keys the workspace's folder (with Needs::kProjectKey).
  std::function<std::string(std::string_view root)> project_key;
  // Runs before the lookup: throws the family's refusal. `scope` is none for the listing.
  std::function<void(McpOp op, std::optional<McpScope> scope, bool has_workspace_id)> refuse;
  std::function<std::vector<McpServerEntry>(const McpPlace& place)> list;
  std::function<void(const McpPlace& place, McpScope scope, std::string_view name, const Json& config)> create;
  std::function<void(const McpPlace& place, McpScope scope, std::string_view name, const Json& config)> update;
  std::function<void(const McpPlace& place, McpScope scope, std::string_view name)> remove;
  std::function<void(const McpPlace& place, McpScope scope, std::string_view name, bool enabled)> set_enabled;
  // mcp_health_check probes this family's listed servers; the others answer unsupported.
  bool probe_health = false;
  // The family has the local scope; for the others it is refused before anything is read.
  bool local_scope = false;
  // After a successful edit, on the command's task (a running agent that read the old file).
  std::function<void(dispatch::App& app)> changed;
};
using McpEditors = std::map<store::CliKind, McpFamilyEditor>;

// list_mcp_servers, create_mcp_server, update_mcp_server, delete_mcp_server,
// set_mcp_server_enabled, and mcp_health_check, which probes the servers that the Pi
// editor lists.
void register_mcp_commands(dispatch::Dispatcher& d, std::shared_ptr<const McpEditors> editors);

}  // namespace tw::mcp
