// Palette entries and the markdown command-folder walker, on real folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "agent_config/palette/palette.h"
#include "support/testkit.h"

namespace tw::palette {
namespace {

using testkit::TempDir;
using testkit::write_file;

std::map<std::string, PaletteEntry> by_name(const std::vector<PaletteEntry>& v) {
  std::map<std::string, PaletteEntry> out;
  for (const auto& e : v) out[e.name] = e;
  return out;
}

TEST(PaletteEntryJson, NineKeysInFieldOrderWithNullsForAbsentOptionals) {
  struct Case {
    const char* name;
    PaletteEntry entry;
    const char* want;
  };
  PaletteEntry command{"user:git/commit", "git/commit", "", PaletteSource::kUser, "/h/.claude/commands/git/commit.md",
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  PaletteEntry skill{"skill:tk:lint", "tk:lint", "\"q\"", PaletteSource::kSkill, "/c/SKILL.md", "tk", std::nullopt,
                     std::nullopt, SkillScope::kPlugin};
  const Case cases[] = {
      {"command",
       command,
       R"J({"id":"user:git/commit","name":"git/commit","description":"","source":"user","originPath":"/h/.claude/commands/git/commit.md","plugin":null,"argHint":null,"kind":null,"skillScope":null})J"},
      {"plugin skill", skill,
       R"J({"id":"skill:tk:lint","name":"tk:lint","description":"\"q\"","source":"skill","originPath":"/c/SKILL.md","plugin":"tk","argHint":null,"kind":null,"skillScope":"plugin"})J"},
      {"builtin", builtin_entry("init", "Generate", std::nullopt, PaletteKind::kCommand),
       R"J({"id":"builtin:init","name":"init","description":"Generate","source":"builtin","originPath":"(builtin)","plugin":null,"argHint":null,"kind":"command","skillScope":null})J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(palette_entry_json(c.entry).dump(), c.want);
  }
  // A path that is not UTF-8 is sent with a replacement character, never refused.
  PaletteEntry bad = command;
  bad.origin_path = "/h/\xff.md";
  EXPECT_NE(palette_entries_json_text({bad}).find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(CommandNameFromPath, Rules) {
  struct Case {
    const char* rel;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"commit.md", "commit"},
      {"git/commit.md", "git/commit"},
      {"git\\commit.md", "git/commit"},
      {"a/./b.md", "a/./b"},
      {".md", std::nullopt},
      {"x.MD", std::nullopt},
      {"x.txt", std::nullopt},
      {"a/../b.md", std::nullopt},
      {"a//b.md", std::nullopt},
      {"/abs.md", std::nullopt},
      {"tab\there.md", std::nullopt},
      {"del\x7f.md", std::nullopt},
      {"c1\xc2\x85.md", std::nullopt},
      {"日本/語.md", "日本/語"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(command_name_from_path(c.rel), c.want);
  }
}

TEST(SplitFrontmatterBadInput, Cases) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"no closing ---", "---\ndescription: open\nbody\n", ""},
      {"crlf same as lf", "---\r\ndescription: same\r\n---\r\nbody", "same"},
      {"tab indent and tab around value", "---\n\tdescription:\tvalue\t\n---\n", "value"},
      {"unicode space indent", "---\n\xE3\x80\x80" "description: wide\n---\n", "wide"},
      {"single quotes kept", "---\ndescription: 'q'\n---\n", "'q'"},
      {"duplicated key: first", "---\ndescription: one\ndescription: two\n---\n", "one"},
      {"folded block gives the marker", "---\ndescription: >\n  long\n---\n", ">"},
      {"space before colon", "---\ndescription : no\n---\n", ""},
      {"upper-case key", "---\nDescription: no\n---\n", ""},
      {"byte-order mark", "\xEF\xBB\xBF---\ndescription: bom\n---\n", ""},
      {"leading blank line", "\n---\ndescription: blank\n---\n", ""},
      {"closing line with more dashes", "---\ndescription: d\n-----\n", "d"},
      {"only three characters", "---", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_frontmatter(c.text), c.want);
  }
}

TEST(ScanCommandDir, NamesIdsAndWhatIsNotWalked) {
  TempDir home, outside;
  const fs::path dir = home / "commands";
  write_file(dir / "review.md", "---\ndescription: Review it\n---\n");
  write_file(dir / "git" / "commit.md", "---\r\ndescription: \"Commit\"\r\n---\r\n");
  write_file(dir / "UPPER.MD", "x");
  write_file(dir / ".md", "x");
  write_file(dir / "notes.txt", "x");
  write_file(dir / "tab\tname.md", "x");
  write_file(dir / ".hidden" / "secret.md", "");  // hidden folders are walked
  write_file(dir / "node_modules" / "pkg" / "cmd.md", "");
  write_file(outside / "escape.md", "---\ndescription: outside\n---\n");
  fs::create_directory_symlink(outside.path(), dir / "linked");
  fs::create_symlink(outside / "escape.md", dir / "filelink.md");
  fs::create_directory_symlink(dir, dir / "git" / "loop");  // a loop back to the root
  fs::path deep = dir;
  for (int i = 0; i < 20; ++i) deep /= "d" + std::to_string(i);
  write_file(deep / "bottom.md", "");

  std::vector<PaletteEntry> out;
  scan_command_dir(dir, dir, PaletteSource::kUser, std::nullopt, out);
  auto m = by_name(out);
  std::vector<std::string> names;
  for (const auto& [n, _] : m) names.push_back(n);
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "d" + std::to_string(i) + "/";
  std::vector<std::string> want{".hidden/secret", twenty + "bottom", "git/commit", "node_modules/pkg/cmd", "review"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_EQ(out.size(), want.size());
  EXPECT_EQ(m["git/commit"].id, "user:git/commit");
  EXPECT_EQ(m["git/commit"].description, "\"Commit\"");
  EXPECT_EQ(m["git/commit"].origin_path, (dir / "git" / "commit.md").string());
  EXPECT_EQ(m["review"].description, "Review it");
  EXPECT_FALSE(m["review"].kind);
  EXPECT_FALSE(m["review"].arg_hint);

  struct Case {
    PaletteSource source;
    std::optional<std::string> plugin;
    const char* name;
    const char* id;
  };
  const Case cases[] = {
      {PaletteSource::kProject, std::nullopt, "review", "project:review"},
      {PaletteSource::kPlugin, "toolkit", "toolkit:review", "plugin:toolkit:review"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<PaletteEntry> got;
    scan_command_dir(dir, dir, c.source, c.plugin, got);
    auto g = by_name(got);
    ASSERT_TRUE(g.contains(c.name));
    EXPECT_EQ(g[c.name].id, c.id);
    EXPECT_EQ(g[c.name].plugin, c.plugin);
  }
  std::vector<PaletteEntry> none;
  scan_command_dir(dir, home / "missing", PaletteSource::kUser, std::nullopt, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tw::palette
