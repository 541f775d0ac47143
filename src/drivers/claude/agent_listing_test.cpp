// Claude Code's sub-agent folders on a real temporary tree: the scan, the switches, the
// plugin versions, and ids that name anything but a listed agent file.
#include <gtest/gtest.h>

#include "agent_config/agents/frontmatter.h"
#include "agent_config/agents/listing.h"
#include "base/core/core.h"
#include "drivers/claude/agent_family.h"
#include "support/testkit.h"

namespace tw::claude {
namespace {

using namespace agents;

namespace fs = std::filesystem;

std::string agent(const std::string& name, const std::string& description = "d") {
  return "---\nname: " + name + "\ndescription: " + description + "\nmodel: opus\ntools: Read, Grep\n---\n\nPrompt of " + name + ".\n";
}

struct Tree {
  testkit::TempDir dir{"tw-agents"};
  fs::path home = dir / "home" / ".claude";
  fs::path project = dir / "work" / ".claude";
  ClaudeAgentPlaces places{home, project};
  Tree() {
    testkit::write_file(home / "agents" / "reviewer.md", agent("reviewer", "user one"));
    testkit::write_file(home / "agents" / "nested" / "deep.md", agent("deep"));
    testkit::write_file(home / "agents" / "UPPER.MD", agent("upper"));
    testkit::write_file(home / "agents" / "noname.md", "---\ndescription: x\n---\nbody\n");
    testkit::write_file(project / "agents" / "reviewer.md", agent("reviewer", "project one"));
    // Two versions of one plugin: the newer by version order, not by bytes.
    testkit::write_file(home / "plugins" / "cache" / "mk" / "lint" / "1.2.0" / "agents" / "old.md", agent("old"));
    testkit::write_file(home / "plugins" / "cache" / "mk" / "lint" / "1.10.0" / "agents" / "fmt.md", agent("fmt"));
    testkit::write_file(home / "settings.json", R"j({"permissions":{"deny":["Agent(lint:fmt)","Agent(deep)"]}})j");
    testkit::write_file(project / "settings.local.json", R"j({"permissions":{"deny":["Agent(reviewer)","Agent(fmt)"]},"enabledPlugins":{"lint@mk":true}})j");
  }
};

TEST(ClaudeAgents, ListingAndSwitches) {
  Tree t;
  auto entries = list_claude_agents(t.places);
  std::vector<std::string> seen;
  for (const auto& e : entries) {
    seen.push_back(std::string(agent_scope_name(e.scope)) + ":" + e.name + ":" + (e.enabled ? "on" : "off") + ":" +
                   e.plugin.value_or("-") + ":" + e.plugin_scope.value_or("-"));
  }
  std::sort(seen.begin(), seen.begin() + 2);  // the walk's order inside one folder is the file system's
  EXPECT_EQ(seen, (std::vector<std::string>{"user:deep:off:-:-", "user:reviewer:on:-:-", "project:reviewer:off:-:-",
                                            "plugin:fmt:off:lint:project"}));
  const AgentEntry& user = *std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.scope == AgentScope::kUser && e.name == "reviewer"; });
  EXPECT_EQ(user.id, "user|" + (t.home / "agents" / "reviewer.md").string());
  EXPECT_EQ(agent_entry_to_json(user).dump(),
            R"({"id":")" + user.id + R"(","name":"reviewer","description":"user one","scope":"user","plugin":null,"pluginScope":null,"originPath":")" +
                user.origin_path + R"(","enabled":true})");

  // Without a workspace: no project agents, and plugins are the user's.
  auto alone = list_claude_agents({t.home, std::nullopt});
  EXPECT_EQ(alone.size(), 3u);
  EXPECT_EQ(alone.back().plugin_scope, "user");
  // A damaged settings file switches nothing off.
  testkit::write_file(t.home / "settings.json", "{not json");
  for (const auto& e : list_claude_agents({t.home, std::nullopt})) EXPECT_TRUE(e.enabled) << e.name;
}

TEST(ClaudeAgents, ReadByIdAndHostileIds) {
  Tree t;
  AgentDetail d = read_claude_agent("plugin|" + (t.home / "plugins/cache/mk/lint/1.10.0/agents/fmt.md").string(), t.places);
  EXPECT_EQ(d.plugin, "lint");
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(agent_detail_to_json(read_claude_agent("project|" + (t.project / "agents/reviewer.md").string(), t.places)).dump(),
            R"({"name":"reviewer","description":"project one","systemPrompt":"Prompt of reviewer.","scope":"project","plugin":null,"pluginScope":null,"enabled":false,"model":"opus","tools":["Read","Grep"],"color":null,"originPath":")" +
                (t.project / "agents/reviewer.md").string() + R"("})");

  testkit::write_file(t.dir / "outside.md", agent("outside"));
  testkit::write_file(t.home / "agents" / "notes.txt", agent("txt"));
  fs::create_symlink(t.dir / "outside.md", t.home / "agents" / "link.md");
  fs::create_directories(t.home / "agents" / "sub");
  fs::create_directory_symlink(t.dir.path(), t.home / "agents" / "sub" / "out");
  const std::string user_agents = (t.home / "agents").string();
  const std::vector<std::string> hostile = {
      "user|" + (t.dir / "outside.md").string(),                          // outside the folder
      "user|" + user_agents + "/../../outside.md",                          // climbs out
      "user|" + user_agents + "/./reviewer.md",                             // not the listed form
      "user|" + user_agents + "/link.md",                                   // a link to a file outside
      "user|" + user_agents + "/sub/out/outside.md",                        // through a linked folder
      "user|" + user_agents + "/notes.txt",                                 // not .md
      "user|" + user_agents + "/missing.md",                                // nothing there
      "user|agents/reviewer.md",                                            // relative
      "user|" + (t.project / "agents/reviewer.md").string(),                // another scope's folder
      "project|" + (t.home / "agents/reviewer.md").string(),
      "user|" + (t.home / "settings.json").string(),
  };
  for (const auto& id : hostile) {
    SCOPED_TRACE(id);
    try {
      read_claude_agent(id, t.places);
      ADD_FAILURE() << "read";
    } catch (const AppError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid input: 非法 agentId: " + id);
    }
  }
  // Changes never reach a plugin's files; without a workspace no project file is named.
  EXPECT_THROW(resolve_claude_agent_file("plugin|" + (t.home / "plugins/cache/mk/lint/1.10.0/agents/fmt.md").string(), t.places, false), AppError);
  EXPECT_THROW(resolve_claude_agent_file("project|" + (t.project / "agents/reviewer.md").string(), {t.home, std::nullopt}, true), AppError);
  EXPECT_EQ(testkit::read_file(t.dir / "outside.md"), agent("outside"));
}

TEST(ClaudeAgents, PluginNameFromPath) {
  EXPECT_EQ(plugin_name_from_agent_path("/h/.claude/plugins/cache/mk/lint/1.0.0/agents/sub/a.md"), "lint");
  EXPECT_EQ(plugin_name_from_agent_path("/h/x/a.md"), std::nullopt);
  EXPECT_EQ(plugin_name_from_agent_path("/agents/a.md"), std::nullopt);
}

}  // namespace
}  // namespace tw::claude
