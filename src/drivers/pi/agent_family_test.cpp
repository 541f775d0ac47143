#include <gtest/gtest.h>

#include "drivers/pi/agent_family.h"
#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::pi {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using agents::AgentScope;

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

TEST(PiAgents, EnableRule) {
  const Json off = {{"subagents", {{"agentOverrides", {{"a", {{"disabled", true}}}}}}}};
  const Json on = {{"subagents", {{"agentOverrides", {{"a", {{"note", 1}}}}}}}};
  const Json builtins_off = {{"subagents", {{"disableBuiltins", true}}}};
  const Json builtins_on = {{"subagents", {{"disableBuiltins", false}}}};
  struct Case {
    const char* name;
    bool builtin;
    Json global, project;
    bool enabled;
  } cases[] = {
      {"nothing", false, nullptr, nullptr, true},
      {"user override off", false, off, nullptr, false},
      {"project override on beats user off", false, off, on, true},
      {"project override off", false, nullptr, off, false},
      {"builtins off globally", true, builtins_off, nullptr, false},
      {"builtins off globally, not a package agent", false, builtins_off, nullptr, true},
      {"project false keeps the global from counting", true, builtins_off, builtins_on, true},
      {"project true", true, nullptr, builtins_off, false},
      {"project override without disabled wins over builtins", true, builtins_off, on, true},
      {"a text true does not count", true, {{"subagents", {{"disableBuiltins", "true"}}}}, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pi_agent_enabled("a", c.builtin, c.global, c.project), c.enabled);
  }
}

TEST(PiAgents, FoldersMergeAndSwitch) {
  testkit::TempDir dir("tw-pi-agents");
  PiAgentPlaces p{dir / "home", dir / "home" / ".pi" / "agent", dir / "work"};
  testkit::write_file(p.pi_home / "agents" / "a.md", agent("a", "description: from pi home\n"));
  testkit::write_file(p.home / ".agents" / "a.md", agent("a", "description: from dot agents\n"));
  testkit::write_file(*p.root / ".agents" / "a.md", agent("a", "description: project\n"));
  testkit::write_file(p.pi_home / "npm" / "node_modules" / "pi-subagents" / "agents" / "scout.md", agent("scout"));
  testkit::write_file(p.pi_home / "settings.json", R"({"subagents":{"disableBuiltins":true}})");
  auto list = list_pi_agents(p);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].description, "from dot agents");
  EXPECT_EQ(list[1].scope, AgentScope::kProject);
  EXPECT_EQ(list[2].plugin, "pi-subagents");
  EXPECT_FALSE(list[2].enabled);
  EXPECT_EQ(read_pi_agent(list[2].id, p).plugin, "pi-subagents");
  EXPECT_EQ(error_of([&] { resolve_pi_agent_file(list[2].id, p); }), "invalid input: 插件子智能体只读");

  set_pi_agent_enabled(p, "a", AgentScope::kProject, false);
  EXPECT_EQ(Json::parse(testkit::read_file(*p.root / ".pi" / "settings.json")),
            (Json{{"subagents", {{"agentOverrides", {{"a", {{"disabled", true}}}}}}}}));
  set_pi_agent_enabled(p, "a", AgentScope::kProject, true);
  EXPECT_EQ(Json::parse(testkit::read_file(*p.root / ".pi" / "settings.json")), Json::object());
  Json keep = {{"subagents", {{"agentOverrides", {{"a", {{"disabled", true}, {"model", "x"}}}}}}}};
  set_pi_agent_override(keep, "a", true);
  EXPECT_EQ(keep, (Json{{"subagents", {{"agentOverrides", {{"a", {{"model", "x"}}}}}}}}));
  EXPECT_EQ(error_of([&] { set_pi_agent_enabled({p.home, p.pi_home, std::nullopt}, "a", AgentScope::kProject, true); }),
            "invalid input: 项目级需要活动工作区");
  EXPECT_EQ(pi_agent_folder(p, AgentScope::kProject), *p.root / ".pi" / "agents");
}

}  // namespace
}  // namespace tw::pi
