// MCP server definitions as the MCP settings page sends and lists them, whatever agent
// family keeps them: the check every family's editor runs before writing one, and the
// one-line summary shown in lists. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

}  // namespace tw::mcp
