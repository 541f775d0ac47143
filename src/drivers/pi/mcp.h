// Pi's MCP servers, read by its MCP adapter from "mcp.json" in Pi's agent folder and from
// the workspace's .pi/mcp.json. Pi's entries carry no "type" (a "command" makes a local
// server, a "url" a remote one) and "disabled": true switches one off; every member the
// system does not manage belongs to the adapter and survives every edit. Blocking file
// work; edits run under the edit lock. Included through pi.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/mcp/mcp.h"

namespace tw::pi {

// "mcp.json" in Pi's agent folder, or <root>/.pi/mcp.json; Invalid "工作区范围需要激活工作区"
// for the workspace without a root.
std::filesystem::path pi_mcp_json_path(mcp::McpScope scope, const std::optional<std::filesystem::path>& root);
// Both files, user first; a file that cannot be read logs "[pi-mcp] read {path} failed:
// {error}" and lists nothing. Definitions come back with "type" "stdio" or "http" derived.
std::vector<mcp::McpServerEntry> read_pi_mcp_servers(const std::optional<std::filesystem::path>& root);
// The entry to store: the stored entry's unmanaged members, then the definition's command,
// args, env, cwd, url, headers and disabled. The validation's errors.
nlohmann::json pi_mcp_merge_entry(const nlohmann::json& definition, const nlohmann::json* stored);

// "同范围已存在同名 MCP：{name}" and the validation's errors.
void create_pi_mcp_server(const std::filesystem::path& file, std::string_view name, const nlohmann::json& config);
void update_pi_mcp_server(const std::filesystem::path& file, std::string_view name, const nlohmann::json& config);
void delete_pi_mcp_server(const std::filesystem::path& file, std::string_view name);
// NotFound "MCP 不存在：{name}", Invalid "MCP 配置不是对象：{name}".
void set_pi_mcp_server_enabled(const std::filesystem::path& file, std::string_view name, bool enabled);

// The MCP commands' editor of Pi, whose servers the health check probes.
mcp::McpFamilyEditor pi_mcp_editor();

}  // namespace tw::pi
