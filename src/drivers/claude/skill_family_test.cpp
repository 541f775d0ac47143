// Claude Code's and Qoder's skill folders on real temporary trees: the listing and its
// switches.
#include "drivers/claude/skill_family.h"

#include <gtest/gtest.h>

#include "agent_config/palette/palette.h"
#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::claude {
namespace {

using namespace skills;
using Json = nlohmann::json;

std::string skill(const std::string& description) { return "---\nname: x\ndescription: " + description + "\n---\n\nBody.\n"; }

std::string row(const SkillEntry& e) {
  return std::string(palette::skill_scope_name(e.scope)) + ":" + e.name + ":" + (e.enabled ? "on" : "off") + ":" +
         e.plugin.value_or("-") + ":" + e.plugin_scope.value_or("-");
}

struct Tree {
  testkit::TempDir dir{"tw-skills"};
  fs::path home = dir / "home";
  fs::path root = dir / "work";
  Tree() {
    testkit::write_file(home / ".claude" / "skills" / "pdf" / "SKILL.md", skill("user pdf"));
    testkit::write_file(home / ".claude" / "skills" / "deep" / "inner" / "SKILL.md", skill("nested, flat scan skips it"));
    testkit::write_file(root / ".claude" / "skills" / "pdf" / "SKILL.md", skill("workspace pdf"));
    testkit::write_file(home / ".claude" / "plugins" / "cache" / "mk" / "lint" / "1.2.0" / "skills" / "old" / "SKILL.md", skill("o"));
    testkit::write_file(home / ".claude" / "plugins" / "cache" / "mk" / "lint" / "1.10.0" / "skills" / "fmt" / "SKILL.md", skill("f"));
    // The workspace's shared settings.json deny nothing that counts; its enabledPlugins do.
    testkit::write_file(root / ".claude" / "settings.json", R"j({"permissions":{"deny":["Skill(pdf)"]},"enabledPlugins":{"lint@mk":true}})j");
  }
};

TEST(ClaudeSkills, ListingJudgesEachScopeByItsOwnFile) {
  Tree t;
  auto entries = list_skills_in(t.home, t.root, false);
  std::vector<std::string> rows;
  for (const auto& e : entries) rows.push_back(row(e));
  EXPECT_EQ(rows, (std::vector<std::string>{"user:pdf:on:-:-", "workspace:pdf:on:-:-", "plugin:lint:fmt:on:lint:project"}));
  EXPECT_EQ(entries[0].id, "user|" + (t.home / ".claude" / "skills" / "pdf" / "SKILL.md").string());
  EXPECT_EQ(entries[1].id, "workspace|" + entries[1].origin_path);
  EXPECT_EQ(skill_entry_to_json(entries[0]).dump(),
            R"({"id":")" + entries[0].id + R"(","name":"pdf","description":"user pdf","scope":"user","plugin":null,"pluginScope":null,"originPath":")" +
                entries[0].origin_path + R"(","enabled":true})");

  // Off in the workspace's local file: only the workspace row; off for the user (plugin
  // skills by their whole name): only those rows.
  set_skill_enabled_in(t.home, t.root, "pdf", SkillScope::kWorkspace, false, false);
  set_skill_enabled_in(t.home, t.root, "lint:fmt", SkillScope::kPlugin, false, false);
  rows.clear();
  for (const auto& e : list_skills_in(t.home, t.root, false)) rows.push_back(row(e));
  EXPECT_EQ(rows, (std::vector<std::string>{"user:pdf:on:-:-", "workspace:pdf:off:-:-", "plugin:lint:fmt:off:lint:project"}));
  EXPECT_EQ(Json::parse(testkit::read_file(t.home / ".claude" / "settings.json")), Json::parse(R"j({"permissions":{"deny":["Skill(lint:fmt)"]}})j"));
  EXPECT_EQ(Json::parse(testkit::read_file(t.root / ".claude" / "settings.json"))["permissions"]["deny"].size(), 1u)
      << "the shared workspace file is never written";

  // Without a workspace (an unknown id resolves to none): no workspace rows, plugins the user's.
  rows.clear();
  for (const auto& e : list_skills_in(t.home, std::nullopt, false)) rows.push_back(row(e));
  EXPECT_EQ(rows, (std::vector<std::string>{"user:pdf:on:-:-", "plugin:lint:fmt:off:lint:user"}));
  EXPECT_THROW(
      try { set_skill_enabled_in(t.home, std::nullopt, "pdf", SkillScope::kWorkspace, false, false); } catch (const AppError& e) {
        EXPECT_EQ(std::string(e.what()), "invalid input: workspace required for workspace skill");
        throw;
      },
      AppError);

  // A damaged user file: the listing goes on with everything on; the switch fails and
  // leaves the file as it was.
  testkit::write_file(t.home / ".claude" / "settings.json", "{not json");
  for (const auto& e : list_skills_in(t.home, std::nullopt, false)) EXPECT_TRUE(e.enabled) << e.name;
  EXPECT_THROW(set_skill_enabled_in(t.home, std::nullopt, "pdf", SkillScope::kUser, false, false), AppError);
  EXPECT_EQ(testkit::read_file(t.home / ".claude" / "settings.json"), "{not json");
}

TEST(ClaudeSkills, SwitchIsIdempotentAndEnablingRemovesEveryCopy) {
  testkit::TempDir dir{"tw-skills"};
  const fs::path file = dir / ".claude" / "settings.json";
  // Enabling with no file creates it holding an empty object.
  set_skill_enabled_in(dir.path(), std::nullopt, "a", SkillScope::kUser, true, false);
  EXPECT_EQ(Json::parse(testkit::read_file(file)), Json::object());
  set_skill_enabled_in(dir.path(), std::nullopt, "a", SkillScope::kUser, false, false);
  set_skill_enabled_in(dir.path(), std::nullopt, "a", SkillScope::kUser, false, false);
  EXPECT_EQ(Json::parse(testkit::read_file(file))["permissions"]["deny"], Json::parse(R"j(["Skill(a)"])j"));
  testkit::write_file(file, R"j({"permissions":{"deny":["Skill(a)","Bash(rm)","Skill(a)"]},"model":"opus"})j");
  set_skill_enabled_in(dir.path(), std::nullopt, "a", SkillScope::kUser, true, false);
  EXPECT_EQ(Json::parse(testkit::read_file(file)), Json::parse(R"j({"permissions":{"deny":["Bash(rm)"]},"model":"opus"})j"));
}

TEST(ClaudeSkills, QoderScansNestedAndTheSharedAgentsFolder) {
  testkit::TempDir dir{"tw-skills"};
  const fs::path home = dir.path();
  testkit::write_file(home / ".qoder" / "skills" / "group" / "deep" / "SKILL.md", skill("nested"));
  testkit::write_file(home / ".agents" / "skills" / "deep" / "SKILL.md", skill("shared"));
  testkit::write_file(home / ".claude" / "skills" / "claude-only" / "SKILL.md", skill("c"));
  testkit::write_file(home / ".claude" / "settings.json", R"j({"permissions":{"deny":["Skill(deep)"]}})j");
  std::vector<std::string> rows;
  for (const auto& e : list_skills_in(home, std::nullopt, true)) rows.push_back(row(e) + ":" + e.description);
  EXPECT_EQ(rows, (std::vector<std::string>{"user:deep:on:-:-:nested", "user:deep:on:-:-:shared"}))
      << "Qoder judges by ~/.qoder/settings.json and lists a skill of both folders twice";
  set_skill_enabled_in(home, std::nullopt, "deep", SkillScope::kUser, false, true);
  EXPECT_TRUE(fs::exists(home / ".qoder" / "settings.json"));
  for (const auto& e : list_skills_in(home, std::nullopt, true)) EXPECT_FALSE(e.enabled);
}

}  // namespace
}  // namespace tw::claude
