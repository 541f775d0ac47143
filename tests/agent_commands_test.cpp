// The sub-agent commands through the running program on a temporary HOME: Claude Code's and
// Qoder's folders and settings files read back after each call, Hermes and Kimi Code's
// refusals and built-ins, and ids that name anything but a listed agent file.
#include <gtest/gtest.h>

#include "support/testkit.h"
#include "support/workspace_program.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class AgentCommandsTest : public WorkspaceProgramTest {
 protected:
  void SetUp() override { start(); }
  static Json input(const std::string& name) {
    return {{"name", name}, {"description", "Reviews"}, {"systemPrompt", "Review carefully."},
            {"tools", {"Read", "Grep"}}, {"model", "inherit"}, {"color", "blue"}};
  }
};

TEST_F(AgentCommandsTest, ClaudeAndQoderRoundTrip) {
  for (const std::string& dir : std::vector<std::string>{".claude", ".qoder"}) {
    const std::string cli = dir == ".claude" ? "claude" : "qoder";
    SCOPED_TRACE(cli);
    const std::string user_file = ok("create_agent", {{"workspaceId", nullptr}, {"scope", "user"}, {"input", input("reviewer")}, {"cli", cli}});
    EXPECT_EQ(user_file, (home() / dir / "agents" / "reviewer.md").string());
    EXPECT_EQ(testkit::read_file(user_file), "---\nname: reviewer\ndescription: Reviews\ntools: Read, Grep\ncolor: blue\n---\n\nReview carefully.\n");
    const std::string project_file = ok("create_agent", {{"workspaceId", ws_id_}, {"scope", "project"}, {"input", input("reviewer")}, {"cli", cli}});
    EXPECT_EQ(project_file, (project_ / dir / "agents" / "reviewer.md").string());
    EXPECT_EQ(err("create_agent", {{"workspaceId", ws_id_}, {"scope", "project"}, {"input", input("reviewer")}, {"cli", cli}}),
              "invalid input: 已存在同名子智能体: reviewer");
    EXPECT_EQ(err("create_agent", {{"workspaceId", 999}, {"scope", "project"}, {"input", input("other")}, {"cli", cli}}),
              "invalid input: 项目级子智能体需要活动工作区");
    EXPECT_EQ(err("create_agent", {{"workspaceId", ws_id_}, {"scope", "plugin"}, {"input", input("other")}, {"cli", cli}}),
              "invalid input: 插件子智能体只读");

    ok("set_agent_enabled", {{"workspaceId", ws_id_}, {"name", "reviewer"}, {"scope", "project"}, {"plugin", nullptr}, {"enabled", false}, {"cli", cli}});
    EXPECT_EQ(Json::parse(testkit::read_file(project_ / dir / "settings.local.json")), (Json{{"permissions", {{"deny", {"Agent(reviewer)"}}}}}));
    Json listed = ok("list_agents", {{"workspaceId", ws_id_}, {"cli", cli}});
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0], (Json{{"id", "user|" + user_file}, {"name", "reviewer"}, {"description", "Reviews"}, {"scope", "user"}, {"plugin", nullptr},
                               {"pluginScope", nullptr}, {"originPath", user_file}, {"enabled", true}}));
    EXPECT_EQ(listed[1]["scope"], "project");
    EXPECT_EQ(listed[1]["enabled"], false);
    EXPECT_EQ(ok("list_agents", {{"workspaceId", nullptr}, {"cli", cli}}).size(), 1u);

    // The update names the project file without a workspace; the file keeps other keys.
    testkit::write_file(project_file, "---\nname: reviewer\nmode: keep\n---\nold\n");
    Json changed = input("reviewer");
    changed["systemPrompt"] = "New prompt.";
    ok("update_agent", {{"agentId", "project|" + project_file}, {"input", changed}, {"cli", cli}});
    Json detail = ok("read_agent", {{"workspaceId", ws_id_}, {"agentId", "project|" + project_file}, {"cli", cli}});
    EXPECT_EQ(detail["systemPrompt"], "New prompt.");
    EXPECT_EQ(detail["enabled"], false);
    EXPECT_EQ(detail["tools"], (Json{"Read", "Grep"}));
    EXPECT_NE(testkit::read_file(project_file).find("mode: keep"), std::string::npos);

    ok("delete_agent", {{"agentId", "project|" + project_file}, {"cli", cli}});
    EXPECT_FALSE(fs::exists(project_file));
    ok("set_agent_enabled", {{"workspaceId", ws_id_}, {"name", "reviewer"}, {"scope", "project"}, {"plugin", nullptr}, {"enabled", true}, {"cli", cli}});
    EXPECT_EQ(Json::parse(testkit::read_file(project_ / dir / "settings.local.json")), (Json{{"permissions", {{"deny", Json::array()}}}}));
  }
}

TEST_F(AgentCommandsTest, HostileIdsTouchNothing) {
  const std::string user_file = ok("create_agent", {{"workspaceId", nullptr}, {"scope", "user"}, {"input", input("keeper")}, {"cli", "claude"}});
  testkit::write_file(root_.path() / "secret.md", "---\nname: secret\n---\nsecret body\n");
  testkit::write_file(root_.path() / "notes.txt", "notes");
  fs::create_symlink(root_.path() / "secret.md", home() / ".claude" / "agents" / "link.md");
  const std::string agents = (home() / ".claude" / "agents").string();
  for (const std::string& id : std::vector<std::string>{"user|" + (root_.path() / "secret.md").string(), "user|" + agents + "/../../../secret.md",
                                "user|" + agents + "/link.md", "user|" + (root_.path() / "notes.txt").string(),
                                "project|" + (root_.path() / "secret.md").string(), "user|relative.md"}) {
    SCOPED_TRACE(id);
    const std::string refusal = "invalid input: 非法 agentId: " + id;
    EXPECT_EQ(err("read_agent", {{"workspaceId", ws_id_}, {"agentId", id}, {"cli", "claude"}}), refusal);
    EXPECT_EQ(err("update_agent", {{"agentId", id}, {"input", input("hacked")}, {"cli", "claude"}}), refusal);
    EXPECT_EQ(err("delete_agent", {{"agentId", id}, {"cli", "claude"}}), refusal);
  }
  EXPECT_EQ(testkit::read_file(root_.path() / "secret.md"), "---\nname: secret\n---\nsecret body\n");
  EXPECT_EQ(testkit::read_file(root_.path() / "notes.txt"), "notes");
  EXPECT_TRUE(fs::exists(user_file));
  EXPECT_EQ(err("read_agent", {{"workspaceId", ws_id_}, {"agentId", "users|" + user_file}, {"cli", "claude"}}), "invalid input: 非法作用域: users");
}

TEST_F(AgentCommandsTest, HermesAndKimi) {
  EXPECT_EQ(err("create_agent", {{"workspaceId", nullptr}, {"scope", "user"}, {"input", input("abc")}, {"cli", "hermes"}}),
            "invalid input: Hermes 子智能体一期未接线");
  EXPECT_EQ(ok("list_agents", {{"workspaceId", nullptr}, {"cli", "hermes"}}), Json::array());
  Json kimi = ok("list_agents", {{"workspaceId", ws_id_}, {"cli", "kimi"}});
  ASSERT_EQ(kimi.size(), 3u);
  EXPECT_EQ(kimi[0], (Json{{"id", "builtin|coder"}, {"name", "coder"}, {"description", "通用软件工程助手"}, {"scope", "user"}, {"plugin", nullptr},
                           {"pluginScope", nullptr}, {"originPath", ""}, {"enabled", true}}));
  EXPECT_EQ(ok("read_agent", {{"workspaceId", nullptr}, {"agentId", "plan"}, {"cli", "kimi"}})["systemPrompt"], "专注于方案设计，不提供 Shell 命令");
  EXPECT_EQ(ok("read_agent", {{"workspaceId", nullptr}, {"agentId", "builtin|explore"}, {"cli", "kimi"}})["name"], "explore");
  EXPECT_EQ(err("read_agent", {{"workspaceId", nullptr}, {"agentId", "builtin|"}, {"cli", "kimi"}}), "invalid input: 子Agent 不存在: builtin|");
  EXPECT_EQ(err("delete_agent", {{"agentId", "builtin|coder"}, {"cli", "kimi"}}), "invalid input: 内置子智能体不可删除");
  EXPECT_EQ(err("update_agent", {{"agentId", "builtin|coder"}, {"input", input("coder")}, {"cli", "kimi"}}), "invalid input: 内置子智能体不可编辑");
  EXPECT_EQ(err("update_agent", {{"agentId", "coder"}, {"input", input("coder")}, {"cli", "kimi"}}), "invalid input: 非法 agentId: coder");
  ok("set_agent_enabled", {{"workspaceId", nullptr}, {"name", "coder"}, {"scope", "user"}, {"plugin", nullptr}, {"enabled", false}, {"cli", "kimi"}});
  // A malformed input is an argument error naming the key.
  Json bad = input("abc");
  bad.erase("tools");
  EXPECT_NE(err("create_agent", {{"workspaceId", nullptr}, {"scope", "user"}, {"input", bad}, {"cli", "claude"}}).find("missing field `tools`"),
            std::string::npos);
}

TEST_F(AgentCommandsTest, PiAndOpencode) {
  const std::string made = ok("create_agent", {{"workspaceId", ws_id_}, {"scope", "project"}, {"input", input("scout")}, {"cli", "pi"}});
  EXPECT_EQ(made, (project_ / ".pi" / "agents" / "scout.md").string());
  ok("set_agent_enabled", {{"workspaceId", ws_id_}, {"name", "scout"}, {"scope", "project"}, {"plugin", nullptr}, {"enabled", false}, {"cli", "pi"}});
  EXPECT_EQ(Json::parse(testkit::read_file(project_ / ".pi" / "settings.json")),
            (Json{{"subagents", {{"agentOverrides", {{"scout", {{"disabled", true}}}}}}}}));
  Json pi = ok("list_agents", {{"workspaceId", ws_id_}, {"cli", "pi"}});
  ASSERT_EQ(pi.size(), 1u) << pi.dump();
  EXPECT_EQ(pi[0]["enabled"], false);
  ok("delete_agent", {{"agentId", pi[0]["id"]}, {"cli", "pi"}});
  EXPECT_FALSE(fs::exists(made));

  const fs::path oc = root_.path() / "data" / "com.tarnwheel.desktop" / "opencode" / "config" / "opencode" / "agents";
  testkit::write_file(oc / "helper.md", "---\nname: helper\nmode: subagent\n---\nHelp.\n");
  testkit::write_file(project_ / ".opencode" / "agents" / "helper.md", "---\nname: helper\n---\nProject help.\n");
  Json listed = ok("list_agents", {{"workspaceId", ws_id_}, {"cli", "opencode"}});
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["scope"], "project");
  EXPECT_EQ(ok("list_agents", {{"workspaceId", nullptr}, {"cli", "opencode"}})[0]["scope"], "user");
  ok("set_agent_enabled", {{"workspaceId", nullptr}, {"name", "helper"}, {"scope", "user"}, {"plugin", nullptr}, {"enabled", false}, {"cli", "opencode"}});
  EXPECT_EQ(testkit::read_file(oc / "helper.md"), "---\nname: helper\nmode: subagent\ndisable: true\n---\n\nHelp.\n");
  EXPECT_EQ(err("create_agent", {{"workspaceId", nullptr}, {"scope", "user"}, {"input", input("abc")}, {"cli", "opencode"}}),
            "invalid input: opencode 子智能体只读(改 .opencode/agents/*.md 的 frontmatter)");
}

TEST_F(AgentCommandsTest, CodexRolesAreReadOnly) {
  const fs::path codex = home() / ".codex";
  EXPECT_EQ(ok("list_agents", {{"workspaceId", nullptr}, {"cli", "codex"}}), Json::array());
  EXPECT_EQ(err("read_agent", {{"workspaceId", nullptr}, {"agentId", "codex|reviewer"}, {"cli", "codex"}}), "not found: Codex 角色不存在:reviewer");
  testkit::write_file(codex / "config.toml",
                      "model = \"x\"\n[agents.reviewer]\ndescription = \"Reviews\"\nconfig_file = \"roles/reviewer.toml\"\n\n[agents.plain]\n");
  testkit::write_file(codex / "roles" / "reviewer.toml", "developer_instructions = \"Review well.\"\ndescription = \"From the role file\"\n");
  Json listed = ok("list_agents", {{"workspaceId", ws_id_}, {"cli", "codex"}});
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0], (Json{{"id", "codex|reviewer"}, {"name", "reviewer"}, {"description", "Reviews"}, {"scope", "user"}, {"plugin", nullptr},
                             {"pluginScope", nullptr}, {"originPath", (codex / "config.toml").string()}, {"enabled", true}}));
  Json detail = ok("read_agent", {{"workspaceId", nullptr}, {"agentId", "codex|reviewer"}, {"cli", "codex"}});
  EXPECT_EQ(detail["systemPrompt"], "Review well.");
  EXPECT_EQ(detail["description"], "From the role file");
  EXPECT_EQ(ok("read_agent", {{"workspaceId", nullptr}, {"agentId", "plain"}, {"cli", "codex"}})["systemPrompt"], "");
  EXPECT_EQ(err("create_agent", {{"workspaceId", nullptr}, {"scope", "user"}, {"input", input("abc")}, {"cli", "codex"}}),
            "invalid input: Codex 子智能体只读(在 ~/.codex/config.toml 的 [agents] 配置)");
  EXPECT_EQ(err("set_agent_enabled", {{"workspaceId", nullptr}, {"name", "reviewer"}, {"scope", "user"}, {"plugin", nullptr}, {"enabled", false}, {"cli", "codex"}}),
            "invalid input: Codex 子智能体无单独启停");
  // Inline at the root it is no roles table; a broken file lists nothing but fails a read.
  testkit::write_file(codex / "config.toml", "agents = { reviewer = { description = \"x\" } }\n");
  EXPECT_EQ(ok("list_agents", {{"workspaceId", nullptr}, {"cli", "codex"}}), Json::array());
  testkit::write_file(codex / "config.toml", "[agents\n");
  EXPECT_EQ(ok("list_agents", {{"workspaceId", nullptr}, {"cli", "codex"}}), Json::array());
  EXPECT_TRUE(err("read_agent", {{"workspaceId", nullptr}, {"agentId", "codex|reviewer"}, {"cli", "codex"}}).starts_with("invalid input: 解析 "));
}

}  // namespace
}  // namespace tw::testing
