#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "git/run_git.h"
#include "git/snapshot.h"
#include "git/test_util.h"
#include "store/connection.h"
#include "store/workspaces.h"

namespace tw::git {
namespace {

namespace fs = std::filesystem;
using testing::GitTest;
using testing::ScopedEnv;
using testing::write_file;

TEST(ParseBranchLines, NamesUpstreamsAndRemoteHead) {
  struct Case {
    const char* name;
    std::string text;
    bool remote;
    std::vector<GitBranch> want;
  };
  const Case cases[] = {
      {"locals with and without upstream",
       "main\torigin/main\r\nfeat\t\nlone\n",
       false,
       {{"main", false, "origin/main", {}}, {"feat", false, {}, {}}, {"lone", false, {}, {}}}},
      {"remote HEAD dropped, last line without newline kept",
       "origin/HEAD\norigin/main\nup/x",
       true,
       {{"origin/main", true, {}, {}}, {"up/x", true, {}, {}}}},
      {"local branch ending in /HEAD stays", "topic/HEAD\n", false, {{"topic/HEAD", false, {}, {}}}},
      {"empty names skipped, name untrimmed", "\n\tup\n x \n", false, {{" x ", false, {}, {}}}},
      {"bare /HEAD dropped, HEAD alone kept", "/HEAD\nHEAD", true, {{"HEAD", true, {}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_branch_lines(c.text, c.remote), c.want);
  }
}

TEST(TruncateDiffText, CutsAtLineAndCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"fits", "abc\n", 4, "abc\n"},
      {"two lines, limit 6", "abc\ndef\n", 6, "abc\n\n(diff 已截断，超过 6 字符上限)\n"},
      {"no line feed in the kept part", "abcdef", 3, "abc\n(diff 已截断，超过 3 字符上限)\n"},
      {"never splits a character", "\xE4\xB8\xAD\xE6\x96\x87", 4,
       "\xE4\xB8\xAD\n(diff 已截断，超过 4 字符上限)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_diff_text(c.text, c.limit), c.want);
  }
}

TEST(NonblankOutputLines, KeepsLinesUntrimmed) {
  EXPECT_EQ(nonblank_output_lines("one\r\n  \n two \n\t\nlast"),
            (std::vector<std::string>{"one", " two ", "last"}));
}

TEST(ParseWorktreeList, MainLinkedDetachedAndBare) {
  const std::string bare_main =
      "worktree /repo.git\nbare\n\n"
      "worktree /w/one\nHEAD 0123456789abcdef0123456789abcdef01234567\nbranch refs/heads/one\n\n"
      "worktree /w/two \nHEAD fedcba9876543210fedcba9876543210fedcba98\ndetached\n";
  EXPECT_EQ(parse_worktree_list(bare_main),
            (std::vector<GitWorktree>{{"/w/one", "one", "01234567", true},
                                      {"/w/two", std::nullopt, "fedcba98", false}}));
  EXPECT_EQ(parse_worktree_list("worktree /r\r\nbranch feature\r\n"),
            (std::vector<GitWorktree>{{"/r", "feature", std::nullopt, true}}));
}

TEST_F(GitTest, CountFileLinesStopsAtLimitAndInvalidText) {
  std::string big;
  for (int i = 0; i < 10000; ++i) big += "line\n";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: do not create
    uint64_t want;
  };
  const Case cases[] = {
      {"missing", std::nullopt, 0},
      {"empty", "", 0},
      {"last line without newline", "a\nb", 2},
      {"trailing newline", "a\nb\n", 2},
      {"capped at 5000", big, 5000},
      {"binary after two lines", std::string("a\nb\n\xFF\xFEx\nc\n"), 2},
      // Past the byte cap the file counts as binary: the lines before the cut, not the
      // rest, and never the whole file in memory.
      {"one 9 MiB line", std::string(9u << 20, 'x'), 0},
      {"a line, then 9 MiB without a break", "a\n" + std::string(9u << 20, 'x'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = root_ / (std::string(c.name) + ".txt");
    if (c.content) write_file(p, *c.content);
    EXPECT_EQ(count_file_lines(p), c.want);
  }
  EXPECT_EQ(count_file_lines(root_), 0u);
  // A FIFO is not read (opening it would wait for a writer).
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(count_file_lines(root_ / "pipe"), 0u);
}

TEST_F(GitTest, DisabledSnapshotOutsideRepositoryOrWithoutGit) {
  const auto plain = root_ / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(scan_git_status(plain), GitSnapshot{});
  EXPECT_EQ(serialize_git_snapshot(scan_git_status(plain)),
            R"({"enabled":false,"current":null,"detached":false,"detachedSha":null,"locals":[],)"
            R"("remotes":[],"dirtyCount":0,"aheadCount":0,"unpushedCount":0,"hasUpstream":false,)"
            R"("hasRemote":false,"insertions":0,"deletions":0,"workingInsertions":0,)"
            R"("workingDeletions":0,"dirtyFiles":[],"worktrees":[],"error":null})");

  // Without git a repository is not read either, and the snapshot says why.
  const auto repo = make_repo("r");
  fs::create_directories(root_ / "empty-bin");
  ScopedEnv path("PATH", (root_ / "empty-bin").string());
  GitSnapshot without_git;
  without_git.error = "git executable not found";
  EXPECT_EQ(scan_git_status(repo), without_git);
  EXPECT_EQ(scan_git_status(plain), GitSnapshot{});
}

// A repository whose objects are intact but which git cannot open: its HEAD damaged, a
// linked worktree's ".git" file emptied. The snapshot is disabled with git's own reason,
// also from a folder inside it, while a plain folder beside them has none.
TEST_F(GitTest, ARepositoryGitCannotReadSaysWhy) {
  const auto repo = make_repo("r");
  write_file(repo / "sub/f.txt", "x\n");
  commit_all(repo, "one");
  const auto linked = root_ / "linked";
  run_git(repo, {"worktree", "add", "-q", "-b", "side", linked.string()});
  ASSERT_TRUE(scan_git_status(linked).enabled);

  write_file(repo / ".git" / "HEAD", "garbage\n");
  write_file(linked / ".git", "");
  const auto plain = root_ / "plain";
  fs::create_directories(plain);
  struct Case {
    fs::path folder;
    std::string reason;  // a part of git's message
  };
  const std::vector<Case> cases = {
      {repo, "not a git repository: '" + (repo / ".git").string() + "'"},
      {repo / "sub", "not a git repository: '" + (repo / ".git").string() + "'"},
      {linked, "invalid gitfile format: " + (linked / ".git").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const GitSnapshot s = scan_git_status(c.folder);
    EXPECT_FALSE(s.enabled);
    ASSERT_TRUE(s.error);
    EXPECT_NE(s.error->find(c.reason), std::string::npos) << *s.error;
    EXPECT_EQ(s.error->rfind("fatal: ", 0), 0u) << *s.error;
    const auto json = nlohmann::json::parse(serialize_git_snapshot(s));
    EXPECT_EQ(json["error"], *s.error);
  }
  EXPECT_EQ(scan_git_status(plain).error, std::nullopt);
  // Put right, the same folders read again.
  write_file(repo / ".git" / "HEAD", "ref: refs/heads/main\n");
  EXPECT_TRUE(scan_git_status(repo / "sub").enabled);
  EXPECT_EQ(scan_git_status(repo).error, std::nullopt);
}

TEST_F(GitTest, SnapshotOfRepositoryWithoutCommits) {
  const auto repo = make_repo("r");
  write_file(repo / "a.txt", "1\n2\n3\n");
  write_file(repo / "sub/b.txt", "x\ny");
  // A nested repository is one untracked entry ending in "/": neither counted nor measured.
  const auto nested = repo / "nested";
  fs::create_directories(nested);
  run_git(nested, {"init", "-q"});
  write_file(nested / "n.txt", "n\n");

  const GitSnapshot s = scan_git_status(repo);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.current, "main");
  EXPECT_FALSE(s.detached);
  EXPECT_EQ(s.locals, (std::vector<GitBranch>{{"main", false, {}, {}}}));
  EXPECT_EQ(s.dirty_count, 2u);
  EXPECT_EQ(s.dirty_files, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_FALSE(s.has_upstream);
  EXPECT_EQ(s.unpushed_count, 0u);
  EXPECT_EQ(s.insertions, 0u);
  EXPECT_EQ(s.working_insertions, 5u);
  ASSERT_EQ(s.worktrees.size(), 1u);
  EXPECT_TRUE(s.worktrees[0].is_main);
}

TEST_F(GitTest, SnapshotCountsChangesRemotesAndWorktrees) {
  const auto origin = make_repo("origin");
  write_file(origin / "f.txt", "a\nb\nc\n");
  commit_all(origin, "one");
  const auto repo = root_ / "clone";
  run_git(root_, {"clone", "-q", origin.string(), repo.string()});
  for (int i = 0; i < 51; ++i) write_file(repo / ("n" + std::to_string(100 + i)), "x\n");
  write_file(repo / "f.txt", "a\nB\nc\nd\n");  // 2 insertions, 1 deletion
  commit_all(repo, "local");                    // one commit ahead of origin/main
  write_file(repo / "f.txt", "a\nB\n");         // now 2 more deletions against HEAD
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "l\n";
  write_file(repo / "new.txt", many);
  run_git(repo, {"worktree", "add", "-q", "-b", "side", (root_ / "side-wt").string()});

  const GitSnapshot s = scan_git_status(repo);
  EXPECT_EQ(s.current, "main");
  EXPECT_TRUE(s.has_remote);
  EXPECT_TRUE(s.has_upstream);
  EXPECT_EQ(s.ahead_count, 1u);
  EXPECT_EQ(s.unpushed_count, 1u);
  EXPECT_EQ(s.dirty_count, 2u);  // f.txt and new.txt
  EXPECT_EQ(s.insertions, 0u);
  EXPECT_EQ(s.deletions, 2u);
  EXPECT_EQ(s.working_insertions, 5000u);
  EXPECT_EQ(s.working_deletions, 2u);
  EXPECT_EQ(s.remotes, (std::vector<GitBranch>{{"origin/main", true, {}, {}}}));
  ASSERT_EQ(s.locals.size(), 2u);
  EXPECT_EQ(s.locals[0], (GitBranch{"main", false, "origin/main", {}}));
  EXPECT_EQ(s.locals[1].name, "side");
  EXPECT_EQ(s.locals[1].worktree_path, (root_ / "side-wt").string());
  ASSERT_EQ(s.worktrees.size(), 2u);
  EXPECT_EQ(s.worktrees[1].branch, "side");

  // 51 changed entries, 50 listed.
  run_git(repo, {"rm", "-q", "--cached", "-r", "."});
  const GitSnapshot many_changes = scan_git_status(repo);
  EXPECT_GE(many_changes.dirty_count, 51u);
  EXPECT_EQ(many_changes.dirty_files.size(), 50u);

  // Detached HEAD.
  run_git(repo, {"reset", "-q"});
  run_git(repo, {"stash", "-q", "-u"});
  run_git(repo, {"checkout", "-q", "--detach", "HEAD"});
  const GitSnapshot d = scan_git_status(repo);
  EXPECT_TRUE(d.detached);
  EXPECT_EQ(d.current, std::nullopt);
  std::string sha = run_git(repo, {"rev-parse", "--short", "HEAD"});
  sha.pop_back();
  EXPECT_EQ(d.detached_sha, sha);
}

// The changed entries, their first 50 paths and the untracked lines are what git's own
// `status --porcelain=v1 -uall -z` gives, however the scan took the status: ignored and
// excluded files, a nested repository, untracked folders and odd names, with tracked and
// untracked paths sorting among each other.
TEST_F(GitTest, ChangedEntriesAreGitsOwnListing) {
  const auto repo = make_repo("r");
  write_file(repo / ".gitignore", "*.log\n!keep.log\nbuild/\n");
  for (const char* f : {"a-", "a.b", "B", "z/t.txt", "build/tracked.txt"}) write_file(repo / f, "1\n2\n");
  run_git(repo, {"add", "-A", "-f"});
  run_git(repo, {"commit", "-q", "-m", "base"});
  for (const char* f : {"a-", "B", "z/t.txt", "build/tracked.txt"}) write_file(repo / f, "changed\n");
  write_file(repo / ".git/info/exclude", "secret*\n");
  for (const char* f : {"x.log", "keep.log", "secret.txt", "build/out.o", "a/inner/deep.txt", "a/b",
                        "A", "z/u.txt", "sp ace", "nl\nname", "bytes \xff", "\xe4\xb8\xad.txt"}) {
    write_file(repo / f, "u\nv\nw\n");
  }
  for (int i = 0; i < 60; ++i) write_file(repo / "many" / ("m" + std::to_string(i)), "1\n");
  fs::create_directories(repo / "empty/folder");
  fs::create_directory_symlink(repo / "z", repo / "link-to-z");
  const auto nested = repo / "nested";
  fs::create_directories(nested);
  run_git(nested, {"init", "-q"});
  write_file(nested / "n.txt", "n\n");

  GitSnapshot want;
  const std::string v1 = run_git(repo, {"status", "--porcelain=v1", "-uall", "-z"});
  uint64_t untracked_lines = 0;
  for (std::size_t start = 0; start < v1.size();) {
    std::size_t end = v1.find('\0', start);
    if (end == std::string::npos) end = v1.size();
    const std::string f = v1.substr(start, end - start);
    start = end + 1;
    if (f.size() > 2 && f[2] == ' ' && f.back() != '/') {
      ++want.dirty_count;
      if (want.dirty_files.size() < 50) want.dirty_files.push_back(f.substr(3));
    }
    if (f.size() > 2 && f.starts_with("??") && f.back() != '/') untracked_lines += count_file_lines(repo / f.substr(3));
  }
  const GitSnapshot s = scan_git_status(repo);
  ASSERT_GT(want.dirty_count, 50u);
  EXPECT_EQ(s.dirty_count, want.dirty_count);
  EXPECT_EQ(s.dirty_files, want.dirty_files);
  EXPECT_EQ(s.working_insertions - s.insertions, untracked_lines);
  // Both halves of the scan are in the list.
  EXPECT_NE(std::find(s.dirty_files.begin(), s.dirty_files.end(), "B"), s.dirty_files.end());
  EXPECT_NE(std::find(s.dirty_files.begin(), s.dirty_files.end(), "A"), s.dirty_files.end());
}

// Scans of one repository keep its configuration's reading while its files are unchanged;
// a filter the repository defines later (written into its config in place, or into a file
// its config includes) is turned off by the very next scan all the same.
TEST_F(GitTest, AFilterAddedBetweenScansNeverRuns) {
  const fs::path repo = make_repo("r");
  write_file(repo / "a.txt", "a\n");
  write_file(repo / "b.txt", "b\n");
  commit_all(repo, "one");
  const fs::path ran = root_ / "ran";
  fs::create_directories(ran);
  write_file(root_ / "hook.sh", "#!/bin/sh\ntouch '" + ran.string() + "'/$1\ncat\n");
  fs::permissions(root_ / "hook.sh", fs::perms::owner_all);
  const auto markers = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(ran)) names.push_back(e.path().filename().string());
    return names;
  };
  EXPECT_EQ(scan_git_status(repo).dirty_count, 0u);
  EXPECT_EQ(scan_git_status(repo).dirty_count, 0u);  // the second one from the kept reading
  write_file(repo / ".git/info/attributes", "a.txt filter=own\nb.txt filter=included\n");

  std::ofstream(repo / ".git/config", std::ios::app) << "[filter \"own\"]\n\tclean = " << (root_ / "hook.sh").string()
                                                      << " own\n";
  write_file(repo / "a.txt", "changed\n");
  EXPECT_EQ(scan_git_status(repo).insertions, 1u);
  std::ofstream(repo / ".git/config", std::ios::app) << "[include]\n\tpath = " << (root_ / "more.gitconfig").string() << "\n";
  EXPECT_EQ(scan_git_status(repo).insertions, 1u);
  // The included file changes; the repository's own config does not.
  write_file(root_ / "more.gitconfig", "[filter \"included\"]\n\tclean = " + (root_ / "hook.sh").string() + " included\n");
  write_file(repo / "b.txt", "changed\n");
  EXPECT_EQ(scan_git_status(repo).insertions, 2u);
  EXPECT_EQ(markers(), std::vector<std::string>{});
}

TEST_F(GitTest, WorkspaceLookupsPreferAnExistingWorktree) {
  store::Sealer sealer{[](std::string_view v) { return std::string(v); },
                       [](std::string_view v) { return std::optional<std::string>(v); }};
  auto db = store::StoreHandle::open(root_ / "data" / "tarnwheel.db", {sealer, {}});
  int64_t id = 0;
  {
    auto conn = db.lock();
    id = store::upsert_workspace(*conn, "w", (root_ / "ws").string(), true).id;
  }
  const auto wt = root_ / "wt";
  fs::create_directories(wt);
  struct Case {
    const char* name;
    std::optional<int64_t> id;
    std::optional<std::string> worktree;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no id", std::nullopt, wt.string(), std::nullopt},
      {"unknown id", id + 100, wt.string(), std::nullopt},
      {"workspace folder", id, std::nullopt, (root_ / "ws").string()},
      {"existing worktree", id, wt.string(), wt.string()},
      {"missing worktree falls back", id, (root_ / "gone").string(), (root_ / "ws").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(git_repo_dir(db, c.id, c.worktree), c.want);
  }
  EXPECT_EQ(git_workspace_path(db, id), (root_ / "ws").string());
}

}  // namespace
}  // namespace tw::git
