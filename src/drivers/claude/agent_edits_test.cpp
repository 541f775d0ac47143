// Claude Code's agent files changed on a real temporary tree, with the trash in the test's
// own XDG_DATA_HOME.
#include <gtest/gtest.h>

#include "agent_config/agents/editing.h"
#include "agent_config/agents/frontmatter.h"
#include "base/core/core.h"
#include "drivers/claude/agent_family.h"
#include "support/testkit.h"

namespace tw::claude {
namespace {

using namespace agents;

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.what();
  }
  return "";
}

AgentInput input(std::string name) {
  AgentInput in;
  in.name = std::move(name);
  in.description = "Use when: reviewing";
  in.system_prompt = "Review.";
  in.tools = {"Read"};
  in.model = "inherit";
  in.color = "green";
  return in;
}

struct Tree {
  testkit::TempDir dir{"tw-agents-edit"};
  testkit::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  fs::path home = dir / "home" / ".claude";
  fs::path project = dir / "work" / ".claude";
  ClaudeAgentPlaces places{home, project};
};

TEST(ClaudeAgentEdits, CreateUpdateDelete) {
  Tree t;
  EXPECT_EQ(error_of([&] { claude_agent_folder(t.places, AgentScope::kPlugin); }), "invalid input: 插件子智能体只读");
  EXPECT_EQ(error_of([&] { claude_agent_folder({t.home, std::nullopt}, AgentScope::kProject); }),
            "invalid input: 项目级子智能体需要活动工作区");
  const std::string path = create_agent_file(claude_agent_folder(t.places, AgentScope::kProject), input("rev-1"));
  EXPECT_EQ(path, (t.project / "agents" / "rev-1.md").string());
  EXPECT_EQ(testkit::read_file(path), "---\nname: rev-1\ndescription: \"Use when: reviewing\"\ntools: Read\ncolor: green\n---\n\nReview.\n");
  ParsedAgent back = parse_agent_markdown(testkit::read_file(path));
  EXPECT_EQ(back.description, "Use when: reviewing");

  // The same name under another file name, and a file of that name with another agent.
  testkit::write_file(t.home / "agents" / "sub" / "x.md", "---\nname: taken\n---\n");
  EXPECT_EQ(error_of([&] { create_agent_file(t.home / "agents", input("taken")); }), "invalid input: 已存在同名子智能体: taken");
  testkit::write_file(t.home / "agents" / "other.md", "---\nname: something\n---\n");
  EXPECT_EQ(error_of([&] { create_agent_file(t.home / "agents", input("other")); }),
            "invalid input: 文件已存在: " + (t.home / "agents" / "other.md").string());
  EXPECT_EQ(error_of([&] { create_agent_file(t.home / "agents", input("a")); }),
            "invalid input: 名称只能包含字母、数字和连字符，长度 3–50");

  // An update keeps the keys it does not write and the file name.
  testkit::write_file(path, "---\r\nname: rev-1\r\nmode: x\r\ntools: Read\r\n---\r\nold\r\n");
  AgentInput changed = input("rev-2");
  changed.tools.clear();
  update_claude_agent("project|" + path, t.places, changed);
  EXPECT_EQ(testkit::read_file(path), "---\nname: rev-2\nmode: x\ndescription: \"Use when: reviewing\"\ncolor: green\n---\n\nReview.\n");

  // Refused ids touch nothing.
  const std::string outside = (t.dir / "outside.md").string();
  testkit::write_file(outside, "---\nname: outside\n---\nkeep\n");
  for (const std::string& id : {"user|" + outside, "project|" + (t.project / "agents" / ".." / ".." / ".." / "outside.md").string()}) {
    EXPECT_EQ(error_of([&] { update_claude_agent(id, t.places, input("hack")); }), "invalid input: 非法 agentId: " + id);
    EXPECT_EQ(error_of([&] { delete_claude_agent(id, t.places); }), "invalid input: 非法 agentId: " + id);
  }
  EXPECT_EQ(testkit::read_file(outside), "---\nname: outside\n---\nkeep\n");
  testkit::write_file(t.home / "plugins/cache/m/p/1.0.0/agents/a.md", "---\nname: a\n---\n");
  const std::string plugin_id = "plugin|" + (t.home / "plugins/cache/m/p/1.0.0/agents/a.md").string();
  EXPECT_EQ(error_of([&] { update_claude_agent(plugin_id, t.places, input("abc")); }), "invalid input: 插件子智能体只读");
  EXPECT_EQ(error_of([&] { delete_claude_agent(plugin_id, t.places); }), "invalid input: 插件子智能体只读");

  delete_claude_agent("project|" + path, t.places);
  EXPECT_FALSE(fs::exists(path));
  bool trashed = false;
  for (const auto& e : fs::directory_iterator(t.dir / "data" / "Trash" / "files")) trashed |= e.path().filename() == "rev-1.md";
  EXPECT_TRUE(trashed);
}

TEST(ClaudeAgentEdits, Switches) {
  Tree t;
  set_claude_agent_enabled(t.places, "fmt", AgentScope::kPlugin, std::string("lint"), false);
  set_claude_agent_enabled(t.places, "fmt", AgentScope::kPlugin, std::string("lint"), false);
  set_claude_agent_enabled(t.places, "rev", AgentScope::kProject, std::nullopt, false);
  EXPECT_EQ(Json::parse(testkit::read_file(t.home / "settings.json")), (Json{{"permissions", {{"deny", {"Agent(lint:fmt)"}}}}}));
  EXPECT_EQ(Json::parse(testkit::read_file(t.project / "settings.local.json")), (Json{{"permissions", {{"deny", {"Agent(rev)"}}}}}));
  set_claude_agent_enabled(t.places, "fmt", AgentScope::kUser, std::string("lint"), true);
  EXPECT_EQ(Json::parse(testkit::read_file(t.home / "settings.json")), (Json{{"permissions", {{"deny", Json::array()}}}}));
  EXPECT_EQ(error_of([&] { set_claude_agent_enabled({t.home, std::nullopt}, "rev", AgentScope::kProject, std::nullopt, true); }),
            "invalid input: 项目级需要活动工作区");
  // A settings file that does not read stops the switch and stays as it was.
  testkit::write_file(t.home / "settings.json", "{oops");
  EXPECT_NE(error_of([&] { set_claude_agent_enabled(t.places, "x-y", AgentScope::kUser, std::nullopt, false); }), "");
  EXPECT_EQ(testkit::read_file(t.home / "settings.json"), "{oops");
}

}  // namespace
}  // namespace tw::claude
