// Kimi Code's MCP servers: "mcp.json" in the Kimi Code home and the workspace's .mcp.json
// (the file Qoder uses too). A definition's "enabled" false switches it off. Unlike the
// settings files, any JSON root reads, a blank file is malformed, and a file that cannot
// be read fails the whole listing. Blocking file work; edits run under the edit lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/mcp/mcp.h"

namespace tw::kimi {

// The parsed file ({} when missing). Io "读取 {path} 失败: {error}",
// Io "解析 {path} 失败: {message}" (also for an empty file).
nlohmann::json read_mcp_json_file(const std::filesystem::path& path);
// Io "建目录失败: {error}", Io "写入 {path} 失败: {error}".
void write_mcp_json_file(const std::filesystem::path& path, const nlohmann::json& value);
// Read, change, write. Insert refuses a root or "mcpServers" that is neither an object nor
// null (Invalid "{path} 的内容不是 JSON 对象", "mcpServers 不是 JSON 对象"); the switch
// answers Invalid "MCP 不存在: {name}" and refuses a definition that is neither an object
// nor null ("MCP 配置不是对象：{name}").
void put_json_mcp_server(const std::filesystem::path& path, std::string_view name, const nlohmann::json& config);
void remove_json_mcp_server(const std::filesystem::path& path, std::string_view name);
void set_json_mcp_server_enabled(const std::filesystem::path& path, std::string_view name, bool enabled);

std::vector<mcp::McpServerEntry> list_kimi_mcp_servers(const std::optional<std::filesystem::path>& root);
void create_kimi_mcp_server(mcp::McpScope scope, const std::optional<std::filesystem::path>& root,
                            std::string_view name, const nlohmann::json& config);
void update_kimi_mcp_server(mcp::McpScope scope, const std::optional<std::filesystem::path>& root,
                            std::string_view name, const nlohmann::json& config);
void delete_kimi_mcp_server(mcp::McpScope scope, const std::optional<std::filesystem::path>& root,
                            std::string_view name);
void set_kimi_mcp_server_enabled(mcp::McpScope scope, const std::optional<std::filesystem::path>& root,
                                 std::string_view name, bool enabled);

mcp::McpFamilyEditor kimi_mcp_editor();

}  // namespace tw::kimi
