#include "helpers/helpers.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tw::helpers {
namespace {

namespace fs = std::filesystem;

TEST(SplitVersionNumbers, Pieces) {
  struct Case {
    std::string text;
    std::vector<uint64_t> numbers;
  };
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},       {"v1.2", {0, 2}},         {"1.2.3-beta.4", {1, 2, 3, 4}},
      {"1..2", {1, 0, 2}},        {"1.2.", {1, 2, 0}},      {"", {0}},
      {" 1.2", {0, 2}},           {"007", {7}},             {"+1", {0}},
      {"99999999999999999999", {0}}, {"\xef\xbc\x91", {0}},  // full-width digit one
      {"18446744073709551615", {18446744073709551615ULL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_version_numbers(c.text), c.numbers);
  }
  EXPECT_GT(compare_versions("1.10", "1.9"), 0);
  EXPECT_LT(compare_versions("1.2", "1.2.0"), 0);
}

TEST(PiImageBlock, OnlyImagesAndCopiedAsTheyAre) {
  EXPECT_FALSE(build_pi_image_block({MessagePart::Kind::kText, "hi", "", ""}));
  auto block = build_pi_image_block({MessagePart::Kind::kImage, "", "image/png", ""});
  ASSERT_TRUE(block);
  EXPECT_EQ(block->dump(), R"({"data":"","mimeType":"image/png","type":"image"})");
}

TEST(ScoreFileHit, GreedyScores) {
  struct Case {
    const char* name;
    std::string query;
    FileHit hit;
    std::optional<int64_t> score;
  };
  const Case cases[] = {
      {"file name bonus and adjacency", "ab", {"src/ab.rs", "ab.rs", ""}, 38},
      {"no adjacency across the path", "sa", {"src/a.rs", "a.rs", ""}, 25},
      {"distance penalty", "x", {std::string(16, 'a') + "/x", "x", ""}, 13},
      {"can go negative", "x", {std::string(128, 'a') + "/x", "x", ""}, -1},
      {"greedy, not best", "ab", {"a/xab", "xab", ""}, 25},
      {"order matters", "ba", {"ab", "ab", ""}, std::nullopt},
      {"hit texts are lower-cased", "main", {"SRC/Main.rs", "Main.rs", ""}, 84},
      {"query longer than path", "abcdef", {"abc", "abc", ""}, std::nullopt},
      {"empty query", "", {"x/y", "y", ""}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(score_file_hit(c.query, c.hit), c.score);
  }
}

TEST(MatchMemoryFile, LabelThenContent) {
  char tmpl[] = "/tmp/tw-helpers-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "ok.md") << "Remember the ΣΊΣΥΦΟΣ rule";
  std::ofstream(dir / "bad.md") << "claude \xff\xfe";
  EXPECT_TRUE(match_memory_file(dir / "missing.md", "CLAUDE.md", "claude"));
  EXPECT_FALSE(match_memory_file(dir / "missing.md", "notes", "claude"));
  EXPECT_FALSE(match_memory_file(dir / "bad.md", "notes", "claude"));
  EXPECT_TRUE(match_memory_file(dir / "ok.md", "notes", "σίσυφος"));  // full mapping, final sigma
  fs::remove_all(dir);
}

TEST(PathKeys, TerminalsUnderAFolder) {
  struct Case {
    std::string path;
    std::string cwd;
    bool under;
  };
  const Case cases[] = {
      {"/work/repo/", "/work/repo/sub", true},
      {"/work/repo", "/work/repo2", false},
      {"/work/repo", "/work/repo///", true},
      {"", "/work/repo", false},
      {"///", "/work/repo", false},
      {"/work/repo", "/work/repo/../other", true},  // ".." is not resolved
      {"/Work/Repo", "/work/repo/sub", false},       // Linux paths keep their case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " | " + c.cwd);
    EXPECT_EQ(is_terminal_under_path(c.path, c.cwd), c.under);
  }
  EXPECT_EQ(normalize_path_key("/a/b//"), "/a/b");
}

TEST(SkillPaletteEntry, NullKindAndUnescapedId) {
  auto e = build_skill_palette_entry({"code review", "Reviews", "/s/\xff/SKILL.md", SkillScope::kWorkspace});
  EXPECT_EQ(e["id"], "skill:code review");
  EXPECT_EQ(e["source"], "skill");
  EXPECT_TRUE(e["kind"].is_null());
  EXPECT_TRUE(e["plugin"].is_null());
  EXPECT_TRUE(e["argHint"].is_null());
  EXPECT_EQ(e["skillScope"], "workspace");
  EXPECT_EQ(e["originPath"], "/s/\xef\xbf\xbd/SKILL.md");
}

TEST(DirEntryToNamedPath, SkipsNamesThatAreNotUtf8) {
  char tmpl[] = "/tmp/tw-helpers-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::create_directory(dir / "good");
  fs::create_directory(dir / "bad\xff");
  int named = 0, skipped = 0;
  for (auto& e : fs::directory_iterator(dir)) (dir_entry_to_named_path(e) ? named : skipped)++;
  EXPECT_EQ(named, 1);
  EXPECT_EQ(skipped, 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tw::helpers
