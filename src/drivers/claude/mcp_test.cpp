#include "drivers/claude/mcp.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::claude {
namespace {

using Json = nlohmann::json;

TEST(ClaudeMcp, ProjectKeys) {
  struct Case {
    std::string path, key;
  };
  for (const Case& c : {Case{"C:\\work\\app\\", "C:/work/app"}, Case{"C:\\", "C:"}, Case{"\\\\host\\share\\dir", "//host/share/dir"},
                        Case{"/\\//", ""}, Case{"/home/u/My App/./x/..", "/home/u/My App/./x/.."}}) {
    EXPECT_EQ(claude_project_key(c.path), c.key) << c.path;
  }
}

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

// Where claude 2.1.351 keys a workspace opened through a link, as recorded: the resolved
// folder, whatever the link or PWD say. Our keys follow the recording.
TEST(ClaudeMcp, LinkedWorkspaceKeysFollowTheRecording) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/src/drivers/claude/testdata/linked_workspace_2.1.351.json");
  const Json capture = Json::parse(in);
  testkit::TempDir dir;
  const std::filesystem::path tmp = std::filesystem::canonical(dir.path());
  auto place = [&](std::string text) {
    for (size_t at; (at = text.find("<tmp>")) != std::string::npos;) text.replace(at, 5, tmp.string());
    return text;
  };
  const Json& add = capture["runs"][0];
  std::filesystem::create_directories(place("<tmp>/real/proj"));
  std::filesystem::create_symlink(place("<tmp>/real/proj"), place(add["cwd"]));
  mcp::McpPlace opened;
  opened.root = place(add["cwd"]);
  opened.project_key = claude_project_key(place(add["cwd"]));
  ClaudeProjectKeys keys = claude_project_keys(opened);
  EXPECT_EQ(keys.key, place(add["projects_after"][0]));
  EXPECT_EQ(keys.link_key, place(add["cwd"]));

  // The listing claude printed from the link: the project's own entry, nothing of the one
  // under the link. Ours adopts that entry on the next edit, so the two agree afterwards.
  const Json& list = capture["runs"][1];
  Json doc = Json::parse(place(list["claude_json_before"].dump()));
  ASSERT_TRUE(adopt_linked_claude_project(doc, *keys.key, *keys.link_key));
  EXPECT_FALSE(doc["projects"].contains(*keys.link_key));
  const Json& project = doc["projects"][*keys.key];
  EXPECT_EQ(project["disabledMcpServers"], Json::array({"userOne"}));
  EXPECT_TRUE(project["mcpServers"].contains("probe"));
  EXPECT_TRUE(project["mcpServers"].contains("viaLink")) << "moved, not lost";
  EXPECT_FALSE(adopt_linked_claude_project(doc, *keys.key, *keys.link_key)) << "nothing left to move";

  // A workspace opened at its real path keeps its key; one that cannot be resolved too.
  mcp::McpPlace direct;
  direct.root = place("<tmp>/real/proj");
  direct.project_key = place("<tmp>/real/proj");
  EXPECT_FALSE(claude_project_keys(direct).link_key);
  direct.root = place("<tmp>/gone");
  direct.project_key = place("<tmp>/gone");
  EXPECT_EQ(claude_project_keys(direct).key, place("<tmp>/gone"));
}

// Merging keeps the project's own values: its definition wins over one of the same name
// made under the link, name lists are joined without repeats, other members are taken over
// only where the project has none.
TEST(ClaudeMcp, AdoptingTheLinkEntryKeepsTheProjectsOwn) {
  Json doc = Json::parse(R"({"projects":{
    "/real":{"mcpServers":{"a":{"command":"real"}},"disabledMcpServers":["x"],"hasTrustDialogAccepted":true},
    "/link":{"mcpServers":{"a":{"command":"link"},"b":{"command":"b"}},"disabledMcpServers":["x","y"],
             "hasTrustDialogAccepted":false,"allowedTools":["Bash"]}}})");
  ASSERT_TRUE(adopt_linked_claude_project(doc, "/real", "/link"));
  EXPECT_EQ(doc["projects"], Json::parse(R"({"/real":{"mcpServers":{"a":{"command":"real"},"b":{"command":"b"}},
    "disabledMcpServers":["x","y"],"hasTrustDialogAccepted":true,"allowedTools":["Bash"]}})"));
  Json none = Json::parse(R"({"projects":{"/real":{}}})");
  EXPECT_FALSE(adopt_linked_claude_project(none, "/real", "/link"));
}

}  // namespace
}  // namespace tw::claude
