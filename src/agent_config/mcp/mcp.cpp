#include "agent_config/mcp/mcp.h"

#include <nlohmann/json.hpp>

#include "base/core/core.h"

namespace tw::mcp {

namespace {

// The member as text; empty when it is missing or not a string.
std::string text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void validate_mcp_server_config(std::string_view name, const Json& definition) {
  if (is_unicode_blank(name)) throw AppError::invalid("MCP 名称不能为空");
  if (!definition.is_object()) throw AppError::invalid("配置必须是 JSON 对象");
  auto type_it = definition.find("type");
  if (type_it == definition.end() || !type_it->is_string()) throw AppError::invalid("缺少 type 字段");
  const std::string type = type_it->get<std::string>();
  if (type == "stdio") {
    if (is_unicode_blank(text_member(definition, "command"))) throw AppError::invalid("stdio 类型必须填写命令");
    auto env = definition.find("env");
    if (env != definition.end() && !env->is_object()) throw AppError::invalid("env 必须是 JSON 对象");
    return;
  }
  if (type == "http" || type == "sse") {
    if (is_unicode_blank(text_member(definition, "url"))) throw AppError::invalid(type + " 类型必须填写 URL");
    auto headers = definition.find("headers");
    if (headers != definition.end() && !headers->is_object()) throw AppError::invalid("headers 必须是 JSON 对象");
    return;
  }
  throw AppError::invalid("不支持的类型：" + type);
}

std::string mcp_server_summary(const Json& definition) {
  if (!definition.is_object()) return {};
  auto type_it = definition.find("type");
  if (type_it == definition.end() || !type_it->is_string()) return {};
  const std::string type = type_it->get<std::string>();
  if (type == "http" || type == "sse") return text_member(definition, "url");
  if (type != "stdio") return {};
  std::string out = text_member(definition, "command");
  std::string args;
  bool first = true;
  auto it = definition.find("args");
  if (it != definition.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_string()) continue;
      if (!first) args += ' ';
      args += a.get<std::string>();
      first = false;
    }
  }
  if (!args.empty()) out += ' ' + args;
  return out;
}

}  // namespace tw::mcp
