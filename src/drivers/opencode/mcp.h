// OpenCode's MCP servers: the "mcp" section of the system's own opencode.json (under the
// folder opencode_config_dir gives), in OpenCode's form ("local" with the program and its
// arguments in one "command" array and an "environment", or "remote" with a "url"), always
// with its "enabled". User level only. Blocking file work; edits run under the edit lock.
// Included through opencode.h.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/mcp/mcp.h"

namespace tw::opencode {

nlohmann::json opencode_entry_from_mcp_config(const nlohmann::json& definition, bool enabled);
// The common definition and the switch.
std::pair<nlohmann::json, bool> mcp_config_from_opencode_entry(const nlohmann::json& entry);

// Every server of the section, scope user. Never fails: an unreadable file lists nothing.
std::vector<mcp::McpServerEntry> list_opencode_mcp_servers(const std::filesystem::path& config_home);
// Invalid "已存在同名 MCP:{name}" (before the validation), then as put.
void create_opencode_mcp_server(const std::filesystem::path& config_home, std::string_view name,
                                const nlohmann::json& config);
// Keeps a stored switch (a new server starts on). The validation's errors, the file's read
// and write errors, Invalid "opencode.json 根非对象".
void put_opencode_mcp_server(const std::filesystem::path& config_home, std::string_view name,
                             const nlohmann::json& config);
void delete_opencode_mcp_server(const std::filesystem::path& config_home, std::string_view name);
// Invalid "MCP 不存在:{name}", "MCP 条目非对象".
void set_opencode_mcp_server_enabled(const std::filesystem::path& config_home, std::string_view name, bool enabled);

// The MCP commands' editor; `config_home` gives the system's OpenCode folder.
mcp::McpFamilyEditor opencode_mcp_editor(std::function<std::filesystem::path()> config_home);

}  // namespace tw::opencode
