#include "agent_config/mcp/mcp.h"

#include <gtest/gtest.h>

#include "base/core/core.h"

namespace tw::mcp {
namespace {

TEST(ValidateMcpServerConfig, FirstFailureInOrder) {
  struct Case {
    const char* name;
    std::string server;
    Json def;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"blank name wins over a bad definition", " \u3000\t", Json(3), "MCP 名称不能为空"},
      {"not an object", "a", Json::array(), "配置必须是 JSON 对象"},
      {"no type", "a", {{"command", "npx"}}, "缺少 type 字段"},
      {"type not text", "a", {{"type", 1}}, "缺少 type 字段"},
      {"upper-case type", "a", {{"type", "HTTP"}, {"url", "u"}}, "不支持的类型：HTTP"},
      {"stdio without command", "a", {{"type", "stdio"}}, "stdio 类型必须填写命令"},
      {"stdio blank command", "a", {{"type", "stdio"}, {"command", " \n"}}, "stdio 类型必须填写命令"},
      {"stdio command not text", "a", {{"type", "stdio"}, {"command", 5}}, "stdio 类型必须填写命令"},
      {"stdio env null", "a", {{"type", "stdio"}, {"command", "x"}, {"env", nullptr}}, "env 必须是 JSON 对象"},
      {"stdio headers ignored", "a", {{"type", "stdio"}, {"command", "x"}, {"headers", 1}}, ""},
      {"stdio valid, args not examined", "a", {{"type", "stdio"}, {"command", "npx"}, {"args", 7}}, ""},
      {"sse blank url", "a", {{"type", "sse"}, {"url", "  "}}, "sse 类型必须填写 URL"},
      {"http no url", "a", {{"type", "http"}}, "http 类型必须填写 URL"},
      {"http headers null", "a", {{"type", "http"}, {"url", "u"}, {"headers", nullptr}}, "headers 必须是 JSON 对象"},
      {"http env ignored", "a", {{"type", "http"}, {"url", "u"}, {"env", 1}}, ""},
      {"http valid with extra members", "a", {{"type", "http"}, {"url", "u"}, {"x", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(validate_mcp_server_config(c.server, c.def));
      continue;
    }
    try {
      validate_mcp_server_config(c.server, c.def);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::kInvalid);
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST(McpServerSummary, ByType) {
  struct Case {
    const char* name;
    Json def;
    std::string summary;
  };
  const Case cases[] = {
      {"stdio with args, numbers skipped", {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", 1, "pkg"}}},
       "npx -y pkg"},
      {"stdio args not an array", {{"type", "stdio"}, {"command", "npx"}, {"args", "pkg"}}, "npx"},
      {"stdio empty first arg keeps its blank", {{"type", "stdio"}, {"command", "c"}, {"args", {"", "x"}}}, "c  x"},
      {"http", {{"type", "http"}, {"url", "http://h/mcp"}}, "http://h/mcp"},
      {"sse without url", {{"type", "sse"}}, ""},
      {"no type", {{"command", "npx"}}, ""},
      {"other type", {{"type", "ws"}, {"url", "u"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcp_server_summary(c.def), c.summary);
  }
}

}  // namespace
}  // namespace tw::mcp
