#include <gtest/gtest.h>

#include <fstream>

#include "agent_config/palette/palette.h"

namespace tw::palette {
namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("tw-palette-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(SplitFrontmatter, Cases) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"plain", "---\nname: x\ndescription: Does a thing\n---\nbody", "Does a thing"},
      {"crlf", "---\r\ndescription:  spaced  \r\n---\r\n", "spaced"},
      {"quotes kept", "---\ndescription: \"quoted\"\n---\n", "\"quoted\""},
      {"indented key", "---\n  description: deep\n---\n", "deep"},
      {"first wins", "---\ndescription: one\ndescription: two\n---\n", "one"},
      {"no front matter", "# Title\ndescription: no\n", ""},
      {"unclosed", "---\ndescription: open\n", ""},
      {"no description", "---\nname: x\n---\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_frontmatter(c.text), c.want);
  }
}

// A skill lists its description as its author wrote it, YAML quoting undone; front matter
// that is not YAML still gives its "description:" line.
TEST(SkillDescription, ReadsTheFrontMatterAsYaml) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"double quotes with escapes", "---\nname: x\ndescription: \"Make a \\\"skill\\\": \\u4e2d\"\n---\n", "Make a \"skill\": \xE4\xB8\xAD"},
      {"single quotes, doubled quote", "---\ndescription: 'It''s here'\n---\n", "It's here"},
      {"plain", "---\ndescription: Does a thing\n---\nbody", "Does a thing"},
      {"folded block", "---\ndescription: >\n  one\n  two\n---\n", "one two"},
      {"crlf", "---\r\ndescription: \"crlf\"\r\n---\r\n", "crlf"},
      {"quotes inside the text stay", "---\ndescription: say \"hi\" now\n---\n", "say \"hi\" now"},
      {"not YAML: the line as written", "---\ndescription: use it: often\n---\n", "use it: often"},
      {"not a text: the line as written", "---\ndescription: 42\n---\n", "42"},
      {"no description", "---\nname: x\n---\n", ""},
      {"no front matter", "description: no\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skill_description(c.text), c.want);
  }
}

TEST(ScanSkillDirs, FindsSortedSkillsAndSkipsWhatItMustNot) {
  TempDir root, outside;
  write(root.path / "zeta" / "SKILL.md", "---\ndescription: last\n---\n");
  write(root.path / "alpha" / "SKILL.md", "no front matter at all");
  write(root.path / ".hidden" / "SKILL.md", "---\ndescription: hidden\n---\n");
  write(root.path / "notaskill" / "README.md", "x");
  write(root.path / "group" / "inner" / "SKILL.md", "---\ndescription: nested\n---\n");
  write(root.path / "node_modules" / "pkg" / "SKILL.md", "x");
  write(outside.path / "escape" / "SKILL.md", "---\ndescription: outside\n---\n");
  fs::create_directory_symlink(outside.path / "escape", root.path / "linked");
  fs::create_directories(root.path / "fileLink");
  fs::create_symlink(outside.path / "escape" / "SKILL.md", root.path / "fileLink" / "SKILL.md");

  auto flat = scan_skill_dirs(root.path, std::nullopt, SkillScope::kUser, false);
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[0].name, "alpha");
  EXPECT_EQ(flat[0].description, "");
  EXPECT_EQ(flat[0].id, "skill:alpha");
  EXPECT_EQ(flat[0].source, PaletteSource::kSkill);
  EXPECT_EQ(flat[0].skill_scope, SkillScope::kUser);
  EXPECT_EQ(flat[1].name, "zeta");
  EXPECT_EQ(flat[1].description, "last");
  EXPECT_EQ(flat[1].origin_path, (root.path / "zeta" / "SKILL.md").string());

  auto deep = scan_skill_dirs(root.path, std::string("plug"), SkillScope::kPlugin, true);
  std::vector<std::string> names;
  for (const auto& e : deep) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"plug:alpha", "plug:zeta", "plug:inner"}));

  EXPECT_TRUE(scan_skill_dirs(root.path / "missing", std::nullopt, SkillScope::kUser, true).empty());
  EXPECT_TRUE(scan_skill_dirs(root.path / "zeta" / "SKILL.md", std::nullopt, SkillScope::kUser, false).empty());
}

TEST(ScanSkillDirs, RecursionStopsNineLevelsDown) {
  TempDir root;
  fs::path at8 = root.path, at9 = root.path;
  for (int i = 0; i < 8; ++i) at8 /= "d" + std::to_string(i);
  for (int i = 0; i < 9; ++i) at9 /= "e" + std::to_string(i);
  write(at8 / "ok" / "SKILL.md", "x");
  write(at9 / "toodeep" / "SKILL.md", "x");
  auto found = scan_skill_dirs(root.path, std::nullopt, SkillScope::kUser, true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "ok");
}

}  // namespace
}  // namespace tw::palette
