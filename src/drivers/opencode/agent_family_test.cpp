#include <gtest/gtest.h>

#include "drivers/opencode/agent_family.h"
#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::opencode {
namespace {

std::string agent(const std::string& name, const std::string& extra = "") {
  return "---\nname: " + name + "\n" + extra + "---\n\nPrompt.\n";
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.what();
  }
  return "";
}

TEST(OpencodeAgents, ListingAndSwitch) {
  testkit::TempDir dir("tw-oc-agents");
  OpencodeAgentPlaces p{dir / "cfg", dir / "work"};
  testkit::write_file(*p.root / ".opencode" / "agents" / "rev.md", agent("rev", "description: project\n"));
  testkit::write_file(p.config_home / "opencode" / "agents" / "rev.md", agent("rev", "description: user\n"));
  testkit::write_file(p.config_home / "opencode" / "agents" / "main.md", agent("main", "mode: primary\n"));
  testkit::write_file(p.config_home / "opencode" / "agents" / "quiet.md", agent("quiet", "disable: true\n"));
  auto list = list_opencode_agents(p);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].description, "project");
  EXPECT_EQ(list[1].name, "quiet");
  EXPECT_FALSE(list[1].enabled);

  set_opencode_agent_enabled(p, "quiet", agents::AgentScope::kUser, true);
  EXPECT_EQ(testkit::read_file(p.config_home / "opencode" / "agents" / "quiet.md"), "---\nname: quiet\n---\n\nPrompt.\n");
  set_opencode_agent_enabled(p, "rev", agents::AgentScope::kProject, false);
  EXPECT_FALSE(read_opencode_agent("project|" + (*p.root / ".opencode/agents/rev.md").string(), p).enabled);
  EXPECT_EQ(error_of([&] { set_opencode_agent_enabled(p, "x", agents::AgentScope::kPlugin, true); }), "invalid input: opencode 无插件子智能体");
  EXPECT_EQ(error_of([&] { set_opencode_agent_enabled(p, "nobody", agents::AgentScope::kUser, true); }), "invalid input: 未找到子智能体: nobody");
  EXPECT_EQ(error_of([&] { set_opencode_agent_enabled({dir / "none", std::nullopt}, "x", agents::AgentScope::kUser, true); }),
            "invalid input: agents 目录不存在: " + (dir / "none" / "opencode" / "agents").string());
  const std::string outside = "user|" + (dir / "work" / "x.md").string();
  testkit::write_file(dir / "work" / "x.md", agent("x"));
  EXPECT_EQ(error_of([&] { read_opencode_agent(outside, p); }), "invalid input: 非法 agentId: " + outside);
}

}  // namespace
}  // namespace tw::opencode
