// MCP servers of Claude Code (and dsh) in ~/.claude.json, and of Qoder in
// ~/.qoder/settings.json and the workspace's .mcp.json. Every edit reads the whole file,
// changes it and writes it once, under the file's edit lock (Claude Code rewrites
// .claude.json itself; the lock starts an edit over when it did). Blocking file work.
// Included through claude.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/mcp/mcp.h"

namespace tw::claude {

// ~/.claude.json; AppError::internal "home_dir unavailable" without a home folder.
std::filesystem::path claude_json_path();

// Where claude keeps a workspace's project entry: the key of its root with every link
// resolved, as claude's own working folder is. `link_key` is the key of the root as opened
// when that differs (a workspace opened through a link); a root that cannot be resolved
// keeps its own key.
struct ClaudeProjectKeys {
  std::optional<std::string> key;
  std::optional<std::string> link_key;
};
ClaudeProjectKeys claude_project_keys(const mcp::McpPlace& place);
// The key under which Claude Code's file records a project: backslashes become "/", then
// trailing "/" go ("C:\\work\\app\\" gives "C:/work/app"; only slashes give "").
std::string claude_project_key(std::string_view path);
// Moves the project entry under `link_key` to `key`: members the project lacks are taken
// over, servers of a name it lacks added, name lists joined; the link's entry goes. False
// when there was none.
bool adopt_linked_claude_project(nlohmann::json& doc, const std::string& key, const std::string& link_key);

// User servers (root "mcpServers"), then, with a project key, the project's servers
// (projects.{key}.mcpServers); a name in the project's "disabledMcpServers" is switched off
// in either scope. An unreadable file logs "[mcp] read {path} failed: {error}" and lists
// nothing.
// With `link_key`, what was written under that key is listed as if moved to the project's.
std::vector<mcp::McpServerEntry> list_claude_mcp_servers(const std::optional<std::string>& project_key,
                                                         const std::optional<std::string>& link_key = std::nullopt);
// Errors: the file's read and write errors, "同范围已存在同名 MCP：{name}" (before the
// validation), the validation's, "工作区范围需要激活工作区" (workspace scope, no key).
void create_claude_mcp_server(mcp::McpScope scope, const std::optional<std::string>& project_key,
                              std::string_view name, const nlohmann::json& config);
void update_claude_mcp_server(mcp::McpScope scope, const std::optional<std::string>& project_key,
                              std::string_view name, const nlohmann::json& config);
// Also takes the name out of the project's "disabledMcpServers" when a key is known.
void delete_claude_mcp_server(mcp::McpScope scope, const std::optional<std::string>& project_key,
                              std::string_view name);
void set_claude_mcp_server_enabled(const std::string& project_key, std::string_view name, bool enabled);

// The changes alone, on a parsed document.
void edit_claude_mcp_server(nlohmann::json& doc, mcp::McpScope scope, const std::optional<std::string>& project_key,
                            std::string_view name, const nlohmann::json& config);
void set_claude_mcp_server_disabled(nlohmann::json& doc, const std::string& project_key, std::string_view name,
                                    bool disabled);
void put_claude_project_mcp_server(nlohmann::json& doc, const std::string& project_key, std::string_view name,
                                   const nlohmann::json& config);

// Qoder: the user file in the Qoder home, the workspace's .mcp.json and (local scope)
// .qoder/settings.local.json; "enabled" false in a
// definition switches it off. An unreadable file logs "[mcp] read {path} failed: {error}".
std::vector<mcp::McpServerEntry> list_qoder_mcp_servers(const std::optional<std::filesystem::path>& root);
void create_qoder_mcp_server(mcp::McpScope scope, const std::optional<std::filesystem::path>& root,
                             std::string_view name, const nlohmann::json& config);
void update_qoder_mcp_server(mcp::McpScope scope, const std::optional<std::filesystem::path>& root,
                             std::string_view name, const nlohmann::json& config);
void delete_qoder_mcp_server(mcp::McpScope scope, const std::optional<std::filesystem::path>& root,
                             std::string_view name);
// "MCP 不存在: {name}", "MCP 配置不是对象：{name}", "启用/停用需要激活工作区".
void set_qoder_mcp_server_enabled(mcp::McpScope scope, const std::optional<std::filesystem::path>& root,
                                  std::string_view name, bool enabled);

// The MCP commands' editors of Claude Code (dsh uses the same) and Qoder.
mcp::McpFamilyEditor claude_mcp_editor();
mcp::McpFamilyEditor qoder_mcp_editor();

}  // namespace tw::claude
