#include "base/file_match/file_match.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace tw::helpers {
namespace {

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
  std::string tmpl = tw_temp_template("tw-helpers-XXXXXX");
  fs::path dir = mkdtemp(tmpl.data());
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

TEST(DirEntryToNamedPath, SkipsNamesThatAreNotUtf8) {
  std::string tmpl = tw_temp_template("tw-helpers-XXXXXX");
  fs::path dir = mkdtemp(tmpl.data());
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
