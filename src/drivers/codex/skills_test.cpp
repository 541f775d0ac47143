#include <gtest/gtest.h>

#include "agent_config/palette/palette.h"
#include "drivers/codex/codex.h"
#include "support/testkit.h"

namespace tw::codex {
namespace {

void skill(const fs::path& dir, const std::string& text) { testkit::write_file(dir / "SKILL.md", text); }

TEST(CodexSkills, NameFromFrontMatter) {
  struct Case {
    const char* name;
    std::string text;
    std::string skill_name;
    std::string description;
  };
  const Case cases[] = {
      {"no front matter", "# Title\nname: x\n", "folder", ""},
      {"quoted name, quoted description kept", "---\nname: \"Alpha Skill\"\ndescription: \"does a\"\n---\nbody",
       "Alpha Skill", "\"does a\""},
      {"single quotes and spaces", "---\n  name:   ' b '  \n---\n", "b", ""},
      {"empty name line passed over", "---\nname:\nname: \"\"\nname: later\n---\n", "later", ""},
      {"only empty names", "---\nname:   \n---\n", "folder", ""},
      {"CRLF", "---\r\nname: crlf\r\ndescription: with crlf\r\n---\r\nbody\r\n", "crlf", "with crlf"},
      {"front matter never closed", "---\nname: open\n", "folder", ""},
      {"name after the front matter", "---\ndescription: d\n---\nname: body\n", "folder", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codex_skill_name(c.text, "folder"), c.skill_name);
    EXPECT_EQ(palette::split_frontmatter(c.text), c.description);
  }
}

struct Homes {
  testkit::TempDir dir{"tw-codex-skills"};
  fs::path codex = dir / "codex";
  fs::path user = dir / "user";
  fs::path ws = dir / "ws";
};

TEST(CodexSkills, ListOrderScopesAndIndexOverride) {
  Homes h;
  skill(h.codex / "skills" / "beta", "no front matter");
  skill(h.codex / "skills" / "alpha", "---\nname: shared\ndescription: from codex home\n---\n");
  skill(h.codex / "skills" / ".hidden", "---\nname: hidden\n---\n");
  testkit::write_file(h.codex / "skills" / "file.md", "x");
  fs::create_directories(h.codex / "skills" / "no-skill-md");
  fs::create_directory_symlink(h.codex / "skills" / "beta", h.codex / "skills" / "linked");
  skill(h.user / ".agents" / "skills" / "agent", "---\nname: shared\n---\n");
  skill(h.ws / ".codex" / "skills" / "ws", "---\r\nname: shared\r\ndescription: from workspace\r\n---\r\n");
  skill(h.codex / "plugins" / "cache" / "market" / "tools" / "1.10.0" / "skills" / "lint", "---\nname: lint\n---\n");

  auto names = [](const std::vector<SkillEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.id.substr(0, e.id.find('|')) + ":" + e.name);
    return out;
  };
  auto with_ws = list_codex_skills_in(h.codex, h.user, h.ws);
  EXPECT_EQ(names(with_ws), (std::vector<std::string>{"user:shared", "user:beta", "user:shared", "workspace:shared",
                                                     "plugin:tools:lint"}));
  EXPECT_EQ(names(list_codex_skills_in(h.codex, h.user, std::nullopt)),
            (std::vector<std::string>{"user:shared", "user:beta", "user:shared", "plugin:tools:lint"}));
  EXPECT_EQ(names(list_codex_skills_in(h.codex, std::nullopt, std::nullopt)),
            (std::vector<std::string>{"user:shared", "user:beta", "plugin:tools:lint"}));

  const SkillEntry& ws = with_ws[3];
  EXPECT_EQ(ws.scope, SkillEntryScope::kProject);
  EXPECT_EQ(ws.description, "from workspace");
  EXPECT_EQ(ws.origin_path, (h.ws / ".codex" / "skills" / "ws" / "SKILL.md").string());
  EXPECT_EQ(ws.id, "workspace|" + ws.origin_path);
  const SkillEntry& plugin = with_ws[4];
  EXPECT_EQ(plugin.scope, SkillEntryScope::kPlugin);
  EXPECT_EQ(plugin.plugin, "tools");
  EXPECT_EQ(skill_entry_to_json(plugin).dump(),
            R"({"id":"plugin|)" + plugin.origin_path + R"(","name":"tools:lint","description":"","scope":"plugin",)"
            R"("plugin":"tools","pluginScope":null,"originPath":")" + plugin.origin_path + R"(","enabled":true})");

  auto index = index_codex_skills(with_ws);
  EXPECT_EQ(index.at("shared"), ws.origin_path);
  EXPECT_EQ(index.at("beta"), (h.codex / "skills" / "beta" / "SKILL.md").string());
  // Without the workspace, the home folder's .agents skill overrides the Codex home's.
  EXPECT_EQ(index_codex_skills(list_codex_skills_in(h.codex, h.user, std::nullopt)).at("shared"),
            (h.user / ".agents" / "skills" / "agent" / "SKILL.md").string());
}

// The list shows a description as Codex reads it from the YAML front matter, not in the
// quotes it was written in.
TEST(CodexSkills, ListedDescriptionsAreUnquoted) {
  Homes h;
  skill(h.codex / "skills" / "a", "---\nname: a\ndescription: \"Creates a \\\"skill\\\" for 中文\"\n---\nbody");
  skill(h.codex / "skills" / "b", "---\nname: b\ndescription: 'Plain: it''s quoted'\n---\n");
  skill(h.codex / "skills" / "c", "---\nname: c\ndescription: not yaml: at all\n---\n");
  const auto list = list_codex_skills_in(h.codex, std::nullopt, std::nullopt);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].description, "Creates a \"skill\" for 中文");
  EXPECT_EQ(list[1].description, "Plain: it's quoted");
  EXPECT_EQ(list[2].description, "not yaml: at all");
}

TEST(CodexSkills, ListUsesTheCodexHomeAndHomeFolders) {
  Homes h;
  testkit::ScopedEnv codex_home("CODEX_HOME", h.codex.string());
  testkit::ScopedEnv home("HOME", h.user.string());
  skill(h.user / ".agents" / "skills" / "a", "");
  skill(h.codex / "skills" / "c", "");
  auto list = list_codex_skills(std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "c");
  EXPECT_EQ(list[1].name, "a");
}

}  // namespace
}  // namespace tw::codex
