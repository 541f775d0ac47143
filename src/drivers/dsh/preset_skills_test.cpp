#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "drivers/dsh/presets.h"

namespace tw::presets {
namespace {

class DshSkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tw-dsh-skills-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string skill(const std::string& name, const std::string& description, const std::string& extra = "") {
    return "---\nname: " + name + "\ndescription: " + description + "\n" + extra + "---\nBody.\n";
  }
  fs::path home() const { return root_ / "home"; }
  fs::path ws() const { return root_ / "ws"; }

  fs::path root_;
  std::string old_home_;
};

std::vector<std::string> names(const std::vector<DshSkill>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.scope + ":" + s.name);
  return out;
}

TEST_F(DshSkillsTest, LocationsOrderAndFirstNameWins) {
  write(ws() / ".dsh/skills/pdf/SKILL.md", skill("pdf", "Read PDFs"));
  write(ws() / ".agents/skills/b-notes.md", skill("notes", "Take notes"));
  write(ws() / ".agents/skills/a-notes.md", skill("notes", "Sorts first, so it wins"));
  write(home() / ".dsh/skills/pdf/SKILL.md", skill("pdf", "hidden by the workspace's"));
  write(home() / ".dsh/skills/.system/SKILL.md", skill("system", "never read here"));
  write(home() / ".dsh/skills/x.md", skill("tiny", "a loose file"));
  write(home() / ".agents/skills/.system/SKILL.md", skill("agents-system", "read like any other"));
  write(home() / ".agents/skills/empty-folder/readme.txt", "no SKILL.md");
  write(home() / ".agents/skills/.md", skill("dot-md", "three characters are enough"));
  write(home() / ".agents/skills/md", skill("no-suffix", "not .md"));
  write(home() / ".agents/skills/notes.txt", skill("txt", "not .md"));
  auto found = list_dsh_skills(ws());
  EXPECT_EQ(names(found), (std::vector<std::string>{"workspace:pdf", "workspace:notes", "user:tiny", "user:dot-md", "user:agents-system"}));
  EXPECT_EQ(found[0].path, (ws() / ".dsh/skills/pdf/SKILL.md").string());
  EXPECT_EQ(found[1].description, "Sorts first, so it wins");
  // Without a workspace only the user's folders are read.
  EXPECT_EQ(names(list_dsh_skills(std::nullopt)), (std::vector<std::string>{"user:pdf", "user:tiny", "user:dot-md", "user:agents-system"}));
}

TEST_F(DshSkillsTest, FrontMatterRules) {
  struct Case { const char* name; std::string text; std::optional<std::string> skill_name; std::string description; };
  const std::vector<Case> cases = {
      {"plain", skill("a", "b"), "a", "b"},
      {"CRLF lines", "---\r\nname: crlf\r\ndescription: windows file\r\n---\r\n", "crlf", "windows file"},
      {"quoted values, trimmed", "---\nname: \"  quoted  \"\ndescription: 'it''s fine'\n---\n", "quoted", "it's fine"},
      {"whenToUse joins the description", skill("w", "Does w", "whenToUse: when asked for w\n"), "w", "Does w — when asked for w"},
      {"blank whenToUse is left out", skill("w2", "Does w", "whenToUse: \"  \"\n"), "w2", "Does w"},
      {"no closing line: the rest is the front matter", "---\nname: open\ndescription: never closed\n", "open", "never closed"},
      {"missing description", "---\nname: a\n---\n", std::nullopt, ""},
      {"empty description", "---\nname: a\ndescription: \"\"\n---\n", std::nullopt, ""},
      {"empty name", "---\nname: \"   \"\ndescription: d\n---\n", std::nullopt, ""},
      {"name not a text", "---\nname: [a, b]\ndescription: d\n---\n", std::nullopt, ""},
      {"not a mapping", "---\n- a\n- b\n---\n", std::nullopt, ""},
      {"not YAML", "---\nname: [unclosed\ndescription: d\n---\n", std::nullopt, ""},
      {"does not begin with ---", "\n---\nname: a\ndescription: d\n---\n", std::nullopt, ""},
      {"empty file", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto front = read_dsh_skill_front_matter(c.text);
    ASSERT_EQ(front.has_value(), c.skill_name.has_value());
    if (!front) continue;
    EXPECT_EQ(front->name, *c.skill_name);
    std::string description = front->description;
    if (front->when_to_use) description += " — " + *front->when_to_use;
    EXPECT_EQ(description, c.description);
  }
}

}  // namespace
}  // namespace tw::presets
