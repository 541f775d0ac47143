#include "drivers/claude/mcp.h"

#include <gtest/gtest.h>

#include "base/core/core.h"

namespace tw::claude {
namespace {

using Json = nlohmann::json;

TEST(ClaudeMcp, ProjectSwitchList) {
  Json doc = Json::parse(R"({"projects":{"/p":{"disabledMcpServers":["a",1,"a","b"]},"/q":{"disabledMcpServers":["a"]}}})");
  set_claude_mcp_server_disabled(doc, "/p", "a", false);
  EXPECT_EQ(doc["projects"]["/p"]["disabledMcpServers"], Json::parse(R"([1,"b"])")) << "every copy goes, the rest keep their order";
  EXPECT_EQ(doc["projects"]["/q"]["disabledMcpServers"], Json::array({"a"})) << "other projects untouched";
  set_claude_mcp_server_disabled(doc, "/p", "c", true);
  set_claude_mcp_server_disabled(doc, "/p", "c", true);
  EXPECT_EQ(doc["projects"]["/p"]["disabledMcpServers"], Json::parse(R"([1,"b","c"])"));
  Json fresh = Json::object();
  set_claude_mcp_server_disabled(fresh, "/new", "x", false);
  EXPECT_EQ(fresh, Json::object()) << "enabling creates nothing";
  Json odd = {{"projects", 3}};
  set_claude_mcp_server_disabled(odd, "/p", "x", true);
  EXPECT_EQ(odd, Json::parse(R"({"projects":{"/p":{"disabledMcpServers":["x"]}}})"));
}

TEST(ClaudeMcp, InsertOrReplace) {
  const Json def = {{"type", "stdio"}, {"command", "x"}};
  Json doc = {{"mcpServers", "junk"}, {"projects", {{"/p", {{"keep", 1}, {"mcpServers", 5}}}}}};
  edit_claude_mcp_server(doc, mcp::McpScope::kUser, std::nullopt, "a", def);
  edit_claude_mcp_server(doc, mcp::McpScope::kWorkspace, "/p", "a", def);
  EXPECT_EQ(doc["mcpServers"], (Json{{"a", def}}));
  EXPECT_EQ(doc["projects"]["/p"], (Json{{"keep", 1}, {"mcpServers", {{"a", def}}}}));
  try {
    edit_claude_mcp_server(doc, mcp::McpScope::kWorkspace, std::nullopt, "b", def);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "工作区范围需要激活工作区");
  }
  EXPECT_THROW(edit_claude_mcp_server(doc, mcp::McpScope::kUser, std::nullopt, "c", Json{{"type", "HTTP"}}), AppError);
}

}  // namespace
}  // namespace tw::claude
