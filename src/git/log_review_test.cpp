#include <gtest/gtest.h>

#include <algorithm>

#include "base/core/core.h"
#include "git/file_change.h"
#include "git/log_graph.h"
#include "git/review.h"
#include "git/run_git.h"
#include "git/runner.h"
#include "git/test_util.h"

namespace tw::git {
namespace {

namespace fs = std::filesystem;
using testing::GitTest;
using testing::write_file;

LogGraphRow commit(std::string graph, std::vector<std::string> f) {
  f.resize(7);
  LogGraphRow r;
  r.is_commit = true;
  r.graph = std::move(graph);
  r.hash = f[0];
  r.short_hash = f[1];
  r.author = f[2];
  r.date = f[3];
  r.refs = f[4];
  r.subject = f[5];
  r.parents = f[6];
  return r;
}
LogGraphRow connector(std::string graph) {
  LogGraphRow r;
  r.graph = std::move(graph);
  return r;
}

TEST(LayoutLogGraph, CutsCommitAndConnectorRows) {
  struct Case {
    const char* name;
    std::string out;
    uint32_t count;
    std::vector<LogGraphRow> rows;
    bool more;
  };
  const std::string full = "\x1e" "h1\x1f" "s1\x1f" "ann\x1f" "03/14 09:05\x1f" "HEAD -> main\x1f" "sub\x1f" "p1 p2";
  const Case cases[] = {
      {"merge commit and connectors",
       "*   " + full + "\n|\\  \n| * \x1eh2\x1fs2\x1f" "b\x1f" "d\x1f\x1fside\x1fp0\n|/  \n",
       2,
       {commit("*   ", {"h1", "s1", "ann", "03/14 09:05", "HEAD -> main", "sub", "p1 p2"}), connector("|\\"),
        commit("| * ", {"h2", "s2", "b", "d", "", "side", "p0"}), connector("|/")},
       true},
      {"missing pieces are empty, extra dropped, CRLF and blank lines",
       "* \x1eh\x1fs\r\n\n   \n* \x1e" "a\x1f" "b\x1f" "c\x1f" "d\x1f" "e\x1f" "f\x1fg\x1f" "extra\n",
       5,
       {commit("* ", {"h", "s"}), commit("* ", {"a", "b", "c", "d", "e", "f", "g"})},
       false},
      {"count 0 is never more", "", 0, {}, false},
      {"a full page says more may follow", "* \x1eh\n", 1, {commit("* ", {"h"})}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = layout_log_graph(c.out, c.count);
    EXPECT_EQ(page.rows, c.rows);
    EXPECT_EQ(page.has_more, c.more);
  }
  auto j = log_graph_page_json(layout_log_graph("|/  \n", 3));
  EXPECT_EQ(j.dump(), R"({"rows":[{"kind":"connector","graph":"|/","hash":null,"shortHash":null,"subject":null,"author":null,"date":null,"refs":null,"parents":null}],"hasMore":false})");
}

TEST(ParseNumstat, CountsPathsAndBinaries) {
  static constexpr char z[] =
      "3\t1\ta.txt\0-\t-\tbin.png\0001\t2\twith\ttab\0bad\0004\t0\t\0old name\0new\nname\0002\t2\tlast";
  auto files = parse_numstat(std::string_view(z, sizeof z - 1));
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0], (GitFileChange{"a.txt", "M", 3, 1, false}));
  EXPECT_EQ(files[1], (GitFileChange{"bin.png", "M", 0, 0, false}));
  EXPECT_EQ(files[2], (GitFileChange{"with\ttab", "M", 1, 2, false}));
  EXPECT_EQ(files[3], (GitFileChange{"new\nname", "M", 4, 0, false}));
  EXPECT_EQ(files[4], (GitFileChange{"last", "M", 2, 2, false}));
}

TEST(UntrackedFileHunk, OneAddedFileHunk) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no final newline", "a\nb", "@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n"},
      {"final newline", "a\n", "@@ -0,0 +1,1 @@\n+a\n"},
      {"empty", "", "@@ -0,0 +1,0 @@\n"},
      {"windows line ends", "x\r\ny\r\n", "@@ -0,0 +1,2 @@\n+x\n+y\n"},
      {"not UTF-8", std::string("\xff\xfe", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(untracked_file_hunk(c.content), c.want);
  }
}

TEST(ParseReviewMode, ExactNamesElseUnstaged) {
  EXPECT_EQ(parse_review_mode("staged"), ReviewMode::kStaged);
  EXPECT_EQ(parse_review_mode("branch"), ReviewMode::kBranch);
  EXPECT_EQ(parse_review_mode("lastCommit"), ReviewMode::kLastCommit);
  EXPECT_EQ(parse_review_mode("Staged"), ReviewMode::kUnstaged);
  EXPECT_EQ(parse_review_mode(""), ReviewMode::kUnstaged);
}

class LogReviewTest : public GitTest {};

TEST_F(LogReviewTest, PagesOfARealGraphWithAnOctopusMerge) {
  fs::path repo = make_repo("r");
  EXPECT_TRUE(git_log_page(repo, 0, 10).rows.empty());  // no commits yet
  write_file(repo / "a", "a\n");
  commit_all(repo, "base");
  for (const char* b : {"x", "y", "z"}) {
    run_git(repo, {"checkout", "-q", "-b", b, "main"});
    write_file(repo / b, "1\n");
    commit_all(repo, std::string("on ") + b);
  }
  run_git(repo, {"checkout", "-q", "main"});
  run_git(repo, {"merge", "-q", "--no-edit", "x", "y", "z"});
  auto page = git_log_page(repo, 0, 2);
  ASSERT_FALSE(page.rows.empty());
  EXPECT_TRUE(page.has_more);
  const auto& top = page.rows[0];
  ASSERT_TRUE(top.is_commit);
  EXPECT_EQ(std::count(top.parents->begin(), top.parents->end(), ' '), 2);  // three parents
  EXPECT_NE(top.refs->find("HEAD -> main"), std::string::npos);
  EXPECT_EQ(top.hash->size(), 40u);
  EXPECT_EQ(top.date->size(), 11u);  // "MM/DD HH:MM"
  int commits = 0;
  for (const auto& r : page.rows) {
    if (r.is_commit) {
      ++commits;
      EXPECT_EQ(r.graph.back(), ' ');
    } else {
      EXPECT_FALSE(r.hash);
      EXPECT_NE(r.graph.back(), ' ');
    }
  }
  EXPECT_EQ(commits, 2);
  auto rest = git_log_page(repo, 2, 10);
  int later = 0;
  for (const auto& r : rest.rows) later += r.is_commit;
  EXPECT_EQ(later, 3);
  EXPECT_FALSE(rest.has_more);
  EXPECT_TRUE(git_log_page(repo, 5, 10).rows.empty());
  fs::create_directories(root_ / "plain");
  try {
    git_log_page(root_ / "plain", 0, 5);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("git command failed: ", 0), 0u);
  }
}

TEST_F(LogReviewTest, ReviewModesListAndDiff) {
  fs::path repo = make_repo("r");
  write_file(repo / "a.txt", "one\ntwo\n");
  write_file(repo / "bin.dat", std::string("\0\1\2", 3));
  commit_all(repo, "base");
  // lastCommit with a single commit: nothing.
  EXPECT_TRUE(review_files_for_mode(repo, ReviewMode::kLastCommit).files.empty());
  EXPECT_EQ(review_file_diff_text(repo, ReviewMode::kLastCommit, "a.txt"), "");

  run_git(repo, {"checkout", "-q", "-b", "feat"});
  write_file(repo / "a.txt", "one\n2\n");
  commit_all(repo, "on feat");
  write_file(repo / "a.txt", "one\n2\nthree\n");
  write_file(repo / "bin.dat", std::string("\0\1\3", 3));
  std::string big;
  for (int i = 0; i < 12000; ++i) big += "l\n";
  write_file(repo / "big new.txt", big);
  write_file(repo / "quote\"d.txt", "q\n");
  fs::create_directories(repo / "nested");
  run_git(repo / "nested", {"init", "-q"});
  write_file(repo / "nested" / "x", "x\n");

  auto unstaged = review_files_for_mode(repo, ReviewMode::kUnstaged).files;
  ASSERT_EQ(unstaged.size(), 4u);
  EXPECT_EQ(unstaged[0], (GitFileChange{"a.txt", "M", 1, 0, false}));
  EXPECT_EQ(unstaged[1], (GitFileChange{"bin.dat", "M", 0, 0, false}));
  EXPECT_EQ(unstaged[2], (GitFileChange{"big new.txt", "??", 5000, 0, true}));
  EXPECT_EQ(unstaged[3].path, "quote\"d.txt");

  run_git(repo, {"add", "a.txt"});
  auto staged = review_files_for_mode(repo, ReviewMode::kStaged).files;
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0], (GitFileChange{"a.txt", "M", 1, 0, false}));
  EXPECT_NE(review_file_diff_text(repo, ReviewMode::kStaged, "a.txt").find("+three"), std::string::npos);
  EXPECT_EQ(review_file_diff_text(repo, ReviewMode::kStaged, "quote\"d.txt"), "");

  // Branch mode: against the merge base with main, working-tree changes included.
  auto branch = review_files_for_mode(repo, ReviewMode::kBranch);
  EXPECT_FALSE(branch.base_missing);
  ASSERT_GE(branch.files.size(), 2u);
  EXPECT_EQ(branch.files[0], (GitFileChange{"a.txt", "M", 2, 1, false}));
  EXPECT_EQ(review_file_diff_text(repo, ReviewMode::kBranch, "quote\"d.txt"), "@@ -0,0 +1,1 @@\n+q\n");

  auto last = review_files_for_mode(repo, ReviewMode::kLastCommit).files;
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0], (GitFileChange{"a.txt", "M", 1, 1, false}));

  // A symbolic link listed as untracked is not followed out of the repository.
  write_file(root_ / "secret.txt", "secret\n");
  fs::create_symlink(root_ / "secret.txt", repo / "link.txt");
  EXPECT_EQ(review_file_diff_text(repo, ReviewMode::kUnstaged, "link.txt").find("secret"), std::string::npos);
  EXPECT_EQ(review_file_diff_text(repo, ReviewMode::kUnstaged, "../secret.txt"), "");
}

// Names outside ASCII or holding a space, tab, quote or line feed are listed as named
// (not in git's quoted form) in every mode, and each one's diff opens.
TEST_F(LogReviewTest, EveryNameIsListedAsNamedAndItsDiffOpens) {
  fs::path repo = make_repo("r");
  const std::vector<std::string> names = {"中文.txt", "with space.txt", "with\ttab.txt", "quote\"d.txt",
                                          "new\nline.txt", "Ελληνικά"};
  for (const auto& n : names) write_file(repo / n, "one\n");
  commit_all(repo, "base");
  run_git(repo, {"checkout", "-q", "-b", "feat"});
  for (const auto& n : names) write_file(repo / n, "one\ntwo\n");
  commit_all(repo, "on feat");
  for (const auto& n : names) write_file(repo / n, "one\ntwo\nthree\n");
  write_file(repo / "新 \"文件\"\n.txt", "new\n");
  run_git(repo, {"mv", "中文.txt", "改名 后.txt"});

  const auto paths = [](const std::vector<GitFileChange>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::string> unstaged(names.begin() + 1, names.end());
  unstaged.push_back("新 \"文件\"\n.txt");
  unstaged.push_back("改名 后.txt");
  EXPECT_EQ(paths(review_files_for_mode(repo, ReviewMode::kUnstaged).files), sorted(unstaged));
  EXPECT_EQ(paths(review_files_for_mode(repo, ReviewMode::kLastCommit).files), sorted(names));
  // Staged: the renamed file, under its new name.
  EXPECT_EQ(paths(review_files_for_mode(repo, ReviewMode::kStaged).files), std::vector<std::string>{"改名 后.txt"});
  EXPECT_NE(review_file_diff_text(repo, ReviewMode::kStaged, "改名 后.txt"), "");

  for (const auto& n : names) {
    SCOPED_TRACE(n);
    if (n != "中文.txt") {
      EXPECT_NE(review_file_diff_text(repo, ReviewMode::kUnstaged, n).find("+three"), std::string::npos);
    }
    EXPECT_NE(review_file_diff_text(repo, ReviewMode::kLastCommit, n).find("+two"), std::string::npos);
  }
  EXPECT_EQ(review_file_diff_text(repo, ReviewMode::kUnstaged, "新 \"文件\"\n.txt"), "@@ -0,0 +1,1 @@\n+new\n");
  // Against the merge base the moved file is gone under its old name.
  const auto branch = review_files_for_mode(repo, ReviewMode::kBranch).files;
  unstaged.push_back("中文.txt");
  EXPECT_EQ(paths(branch), sorted(unstaged));
  for (const auto& f : branch) {
    SCOPED_TRACE(f.path);
    EXPECT_NE(review_file_diff_text(repo, ReviewMode::kBranch, f.path), "");
  }
}

// A large untracked file is listed with its counted lines and shown cut to the review
// limit with the truncation notice, not read whole (a file without line breaks used to
// fill memory until the diff failed).
TEST_F(LogReviewTest, LargeUntrackedFilesAreCutBeforeTheyAreRead) {
  fs::path repo = make_repo("r");
  write_file(repo / "a.txt", "a\n");
  commit_all(repo, "base");
  std::string line(99, 'x');
  line += '\n';
  std::string lines;
  while (lines.size() < kReviewDiffLimit + 500000) lines += line;
  write_file(repo / "big.txt", lines);
  write_file(repo / "one_line.txt", std::string(kReviewDiffLimit + 10, 'y'));

  const std::string notice = "\n(diff 已截断，超过 " + std::to_string(kReviewDiffLimit) + " 字符上限)\n";
  const std::string text = review_file_diff_text(repo, ReviewMode::kUnstaged, "big.txt");
  const size_t kept = kReviewDiffLimit / 100;
  EXPECT_EQ(text.substr(0, 30), "@@ -0,0 +1," + std::to_string(kept) + " @@\n+xxxxxxxxx");
  EXPECT_TRUE(text.ends_with("x\n" + notice));
  EXPECT_EQ(text.size(), ("@@ -0,0 +1," + std::to_string(kept) + " @@\n").size() + kept * 101 + notice.size());

  const std::string one = review_file_diff_text(repo, ReviewMode::kUnstaged, "one_line.txt", 1000);
  EXPECT_EQ(one, "@@ -0,0 +1,1 @@\n+" + std::string(1000, 'y') + "\n\\ No newline at end of file\n" +
                     "\n(diff 已截断，超过 1000 字符上限)\n");
  // Within the limit nothing changes.
  EXPECT_EQ(review_file_diff_text(repo, ReviewMode::kUnstaged, "one_line.txt", kReviewDiffLimit + 10),
            "@@ -0,0 +1,1 @@\n+" + std::string(kReviewDiffLimit + 10, 'y') + "\n\\ No newline at end of file\n");
}

// A file with merge conflicts is listed once, as conflicted, not once per side as "M".
TEST_F(LogReviewTest, AConflictedFileIsListedOnce) {
  fs::path repo = make_repo("r");
  write_file(repo / "f.txt", "a\n");
  write_file(repo / "g.txt", "g\n");
  commit_all(repo, "base");
  run_git(repo, {"checkout", "-q", "-b", "x"});
  write_file(repo / "f.txt", "b\n");
  commit_all(repo, "b");
  run_git(repo, {"checkout", "-q", "main"});
  write_file(repo / "f.txt", "c\n");
  commit_all(repo, "c");
  EXPECT_THROW(run_git(repo, {"merge", "-q", "x"}), AppError);
  write_file(repo / "g.txt", "g2\n");
  const auto files = review_files_for_mode(repo, ReviewMode::kUnstaged).files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "f.txt");
  EXPECT_EQ(files[0].status, "U");
  EXPECT_EQ(files[1].path, "g.txt");
  EXPECT_EQ(files[1].status, "M");
}

TEST_F(LogReviewTest, NoDefaultBranch) {
  fs::path repo = root_ / "r";
  fs::create_directories(repo);
  run_git(repo, {"init", "-q", "-b", "trunk"});
  write_file(repo / "t.txt", "t\n");
  commit_all(repo, "one");
  write_file(repo / "t.txt", "t2\n");
  write_file(repo / "u.txt", "u\n");
  auto r = review_files_for_mode(repo, ReviewMode::kBranch);
  EXPECT_TRUE(r.base_missing);
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(review_file_diff_text(repo, ReviewMode::kBranch, "t.txt"), "");
  EXPECT_EQ(review_file_diff_text(repo, ReviewMode::kBranch, "u.txt"), "@@ -0,0 +1,1 @@\n+u\n");
  // A default branch without a common history: the name itself is the base.
  run_git(repo, {"checkout", "-q", "--orphan", "main"});
  run_git(repo, {"rm", "-q", "-rf", "--cached", "."});
  write_file(repo / "m.txt", "m\n");
  run_git(repo, {"add", "m.txt"});
  run_git(repo, {"commit", "-q", "-m", "m"});
  run_git(repo, {"checkout", "-q", "-f", "trunk"});
  EXPECT_EQ(branch_merge_base(repo), "main");
}

}  // namespace
}  // namespace tw::git
