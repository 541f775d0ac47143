#include <gtest/gtest.h>

#include <chrono>

#include "base/core/core.h"
#include "git/run_git.h"
#include "git/snapshot.h"
#include "git/status.h"
#include "git/test_util.h"

namespace tw::git {
namespace {

namespace fs = std::filesystem;
using testing::GitTest;
using testing::write_file;

std::vector<std::string> nul_fields(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<StatusEntry> status_entries(const fs::path& folder) {
  return parse_status_v2(read_git(folder, {"status", "--porcelain=v2", "-uall", "-z"}));
}

// Insertions and deletions of git's own `diff --shortstat HEAD` in `folder`, read from its
// line as the scan reads it: only the numbers are compared.
std::pair<uint64_t, uint64_t> gits_own_lines(const fs::path& folder) {
  const std::string shortstat = run_git(folder, {"diff", "--shortstat", "HEAD"});
  std::pair<uint64_t, uint64_t> want;
  for (const char* word : {"insertion", "deletion"}) {
    const std::size_t at = shortstat.find(word);
    uint64_t v = 0;
    if (at != std::string::npos) {
      std::size_t b = shortstat.rfind(", ", at);
      b = b == std::string::npos ? 0 : b + 2;
      v = std::stoull(shortstat.substr(b));
    }
    (std::string(word) == "insertion" ? want.first : want.second) = v;
  }
  return want;
}

// Moves a file's modification time so its stat data no longer matches the index while its
// content still does.
void stat_touch(const fs::path& p, int seconds = 5) {
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
}

TEST_F(GitTest, StatusV2ReadsAsGitsOwnV1Listing) {
  const auto repo = make_repo("r");
  for (const char* f : {"a", "b", "c", "d", "e", "h", "sp ace.txt", "x"}) write_file(repo / f, "1\n2\n3\n");
  write_file(repo / "nl\nname", "n\n");
  commit_all(repo, "base");
  write_file(repo / "a", "1\nA\n3\n");  // unstaged edit
  write_file(repo / "b", "B\n");
  run_git(repo, {"add", "b"});
  write_file(repo / "b", "BB\n");  // staged and unstaged
  run_git(repo, {"rm", "-q", "c"});
  fs::remove(repo / "d");
  run_git(repo, {"mv", "e", "moved e.txt"});
  write_file(repo / "f", "new\n");
  run_git(repo, {"add", "f"});
  write_file(repo / "g", "ita\n");
  run_git(repo, {"add", "-N", "g"});
  fs::remove(repo / "h");
  fs::create_symlink("a", repo / "h");  // type change
  write_file(repo / "sp ace.txt", "changed\n");
  write_file(repo / "nl\nname", "m\n");
  write_file(repo / "dir/new file.txt", "u\n");
  write_file(repo / "bytes \xff.txt", "u\n");
  stat_touch(repo / "x");  // stat-dirty only: in neither listing

  // A conflict, in a repository of its own.
  const auto conflict = make_repo("c");
  merge_into_a_conflict(conflict);

  for (const auto& folder : {repo, conflict}) {
    SCOPED_TRACE(folder.string());
    const auto want = nul_fields(read_git(folder, {"status", "--porcelain=v1", "-uall", "-z"}));
    EXPECT_GT(want.size(), 0u);
    EXPECT_EQ(status_v1_fields(status_entries(folder)), want);
  }
}

TEST(ParseStatusV2, RecordsHeadersAndShortRecords) {
  const std::string oid(40, 'a');
  const std::string text = "# branch.oid " + oid + std::string("\0", 1) +
                           "1 .M N... 100644 100644 100644 " + oid + " " + oid + " a b" +
                           std::string("\0", 1) + "2 R. N... 100644 100644 100644 " + oid + " " + oid +
                           " R100 new" + std::string("\0", 1) + "old" + std::string("\0", 1) +
                           "u UU N... 100644 100644 100644 100644 " + oid + " " + oid + " " + oid + " k" +
                           std::string("\0", 1) + "1 .M too short" + std::string("\0", 1) + "? u" +
                           std::string("\0", 1) + "! i" + std::string("\0", 1) + "1 .M S.M. 160000 160000 160000 " +
                           oid + " " + oid + " sm";
  const std::vector<StatusEntry> want = {
      {'1', '.', 'M', "100644", oid, "a b", ""},
      {'2', 'R', '.', "100644", oid, "new", "old"},
      {'u', 'U', 'U', "", "", "k", ""},
      {'?', '?', '?', "", "", "u", ""},
      {'!', '!', '!', "", "", "i", ""},
      {'1', '.', 'M', "160000", oid, "sm", "", true},
  };
  EXPECT_EQ(parse_status_v2(text), want);
  EXPECT_EQ(status_v1_fields(want),
            (std::vector<std::string>{" M a b", "R  new", "old", "UU k", "?? u", "!! i", " M sm"}));
}

TEST(ParseStatusBranch, Headers) {
  struct Case {
    const char* name;
    std::string text;
    StatusBranch want;
  };
  using std::string_literals::operator""s;
  const Case cases[] = {
      {"branch with an upstream", "# branch.oid 0123\0# branch.head main\0# branch.upstream origin/main\0# branch.ab +3 -1\0"s,
       {"main", 3, "0123"}},
      {"upstream gone: no counts", "# branch.oid 0123\0# branch.head feat\0# branch.upstream origin/feat\0"s,
       {"feat", {}, "0123"}},
      {"detached", "# branch.oid 0123\0# branch.head (detached)\0"s, {{}, {}, "0123"}},
      {"no commit yet", "# branch.oid (initial)\0# branch.head main\0"s, {"main", {}, "(initial)"}},
      {"a name with blanks is whole", "# branch.head a b\0"s, {"a b", {}}},
      {"entries after the headers are not read as headers",
       "# branch.head main\0? # branch.head x\0001 .M N... 100644 100644 100644 0 0 # branch.ab +9 -0\0"s, {"main", {}}},
      {"bad count", "# branch.head main\0# branch.ab +x -0\0"s, {"main", {}}},
      {"no headers", "? u\0"s, {{}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_status_branch(c.text), c.want);
  }
}

// The snapshot's insertions and deletions are git's own `diff --shortstat HEAD` numbers,
// whichever way the scan took to them.
TEST_F(GitTest, ShortstatEqualsDiffAgainstHead) {
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    // Changes the committed repository; answers the folder to scan.
    std::function<fs::path(const fs::path&)> change;
    bool changes_lines;
  };
  const Case cases[] = {
      {"clean", [](const fs::path& r) { return r; }, false},
      {"untracked only",
       [](const fs::path& r) {
         write_file(r / "u.txt", "u\n");
         return r;
       },
       false},
      {"stat data only",
       [](const fs::path& r) {
         stat_touch(r / "a.txt");
         stat_touch(r / "sub/c.txt");
         return r;
       },
       false},
      {"unstaged edits, deletion, type change, stat-dirty neighbours",
       [](const fs::path& r) {
         write_file(r / "a.txt", "changed\n");
         fs::remove(r / "b.txt");
         fs::remove(r / "sub/c.txt");
         fs::create_symlink("a.txt", r / "sub/c.txt");
         stat_touch(r / "d.txt");
         return r;
       },
       true},
      {"unstaged edits seen from a subfolder",
       [](const fs::path& r) {
         write_file(r / "a.txt", "changed\n");
         write_file(r / "sub/c.txt", "x\n");
         return r / "sub";
       },
       true},
      {"unstaged edit back to the committed text",
       [](const fs::path& r) {
         const auto text = testing::read_file(r / "a.txt").value();
         write_file(r / "a.txt", "other\n");
         stat_touch(r / "a.txt", 3);
         write_file(r / "a.txt", text);
         write_file(r / "b.txt", "changed\n");
         return r;
       },
       true},
      {"staged edit and rename",
       [](const fs::path& r) {
         write_file(r / "a.txt", "changed\n");
         run_git(r, {"add", "a.txt"});
         run_git(r, {"mv", "d.txt", "moved.txt"});
         return r;
       },
       true},
      {"staged and unstaged",
       [](const fs::path& r) {
         write_file(r / "a.txt", "staged\n");
         run_git(r, {"add", "a.txt"});
         write_file(r / "a.txt", "staged\nthen more\n");
         fs::remove(r / "b.txt");
         return r;
       },
       true},
      {"unstaged deletion and a staged copy of it",
       [](const fs::path& r) {
         fs::copy_file(r / "d.txt", r / "copy.txt");
         run_git(r, {"add", "copy.txt"});
         fs::remove(r / "d.txt");
         return r;
       },
       false},  // git reads it as a rename
      {"intent to add",
       [](const fs::path& r) {
         write_file(r / "n.txt", "1\n2\n");
         run_git(r, {"add", "-N", "n.txt"});
         return r;
       },
       true},
      // The index's version counts for these two, whatever the work tree holds.
      {"staged edit outside the sparse checkout, file gone",
       [](const fs::path& r) {
         write_file(r / "a.txt", "staged\n");
         run_git(r, {"add", "a.txt"});
         run_git(r, {"update-index", "--skip-worktree", "a.txt"});
         fs::remove(r / "a.txt");
         write_file(r / "b.txt", "changed\n");
         return r;
       },
       true},
      {"staged edit marked assume-unchanged, then edited again",
       [](const fs::path& r) {
         write_file(r / "a.txt", "staged\n");
         run_git(r, {"add", "a.txt"});
         run_git(r, {"update-index", "--assume-unchanged", "a.txt"});
         write_file(r / "a.txt", "x\ny\nz\n");
         return r;
       },
       true},
      {"staged rename edited afterwards, staged type change",
       [](const fs::path& r) {
         run_git(r, {"mv", "d.txt", "moved.txt"});
         write_file(r / "moved.txt", testing::read_file(r / "moved.txt").value() + "more\n");
         fs::remove(r / "b.txt");
         fs::create_symlink("a.txt", r / "b.txt");
         run_git(r, {"add", "b.txt"});
         return r;
       },
       true},
      {"staged new files, one deleted, one edited again",
       [](const fs::path& r) {
         write_file(r / "gone.txt", "1\n2\n");
         write_file(r / "m.txt", "1\n");
         run_git(r, {"add", "gone.txt", "m.txt"});
         fs::remove(r / "gone.txt");
         write_file(r / "m.txt", "1\n2\n3\n");
         return r;
       },
       true},
      {"folder replaced by a file",
       [](const fs::path& r) {
         fs::remove_all(r / "sub");
         write_file(r / "sub", "f\n");
         run_git(r, {"add", "-A"});
         return r;
       },
       true},
      {"copies asked for: a new file copied from an edited one",
       [lines](const fs::path& r) {
         run_git(r, {"config", "diff.renames", "copies"});
         write_file(r / "b.txt", lines + "more\n");
         write_file(r / "copy.txt", lines);
         run_git(r, {"add", "copy.txt"});
         return r;
       },
       true},
      {"more changed files than one command line names",
       [](const fs::path& r) {
         for (int i = 0; i < 1100; ++i) write_file(r / "many" / (std::to_string(i) + ".txt"), "x\n");
         run_git(r, {"add", "-A"});
         run_git(r, {"commit", "-q", "-m", "many"});
         for (int i = 0; i < 1100; ++i) write_file(r / "many" / (std::to_string(i) + ".txt"), "y\nz\n");
         return r;
       },
       true},
      {"staged deletions only",
       [](const fs::path& r) {
         run_git(r, {"rm", "-q", "a.txt", "sub/c.txt"});
         return r;
       },
       true},
      {"staged and unstaged edits in a linked worktree",
       [](const fs::path& r) {
         const fs::path wt = r.parent_path() / (r.filename().string() + "-wt");
         run_git(r, {"worktree", "add", "-q", "-b", "side", wt.string()});
         write_file(wt / "a.txt", "staged\n");
         run_git(wt, {"add", "a.txt"});
         write_file(wt / "b.txt", "unstaged\n");
         write_file(r / "d.txt", "main only\n");
         return wt;
       },
       true},
      {"a submodule at another commit",
       [](const fs::path& r) {
         const fs::path sm = r / "sm";
         fs::create_directories(sm);
         run_git(sm, {"init", "-q", "-b", "main"});
         write_file(sm / "s.txt", "1\n");
         run_git(sm, {"add", "s.txt"});
         run_git(sm, {"commit", "-q", "-m", "s1"});
         run_git(r, {"add", "sm"});
         run_git(r, {"commit", "-q", "-m", "with sm"});
         write_file(sm / "s.txt", "2\n");
         run_git(sm, {"commit", "-q", "-am", "s2"});
         write_file(r / "a.txt", "changed\n");
         return r;
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto repo = make_repo("r" + std::to_string(n++));
    write_file(repo / "a.txt", lines);
    write_file(repo / "b.txt", lines);
    write_file(repo / "d.txt", lines);
    write_file(repo / "sub/c.txt", lines);
    commit_all(repo, "base");
    const fs::path folder = c.change(repo);

    // The first scan of a work tree has no plan of an earlier one; the second starts the
    // diff the first planned beside its status. Git's own diff comes last: it may refresh
    // the index.
    const GitSnapshot scans[] = {scan_git_status(folder), scan_git_status(folder)};
    const auto want = gits_own_lines(folder);
    for (const GitSnapshot& s : scans) {
      EXPECT_EQ(s.insertions, want.first);
      EXPECT_EQ(s.deletions, want.second);
      EXPECT_EQ(s.insertions + s.deletions > 0, c.changes_lines);
    }
  }
}

// Scans of one work tree in a row, each after a change: a scan whose changes differ from
// the last one's, and one whose changed files are the same but hold other text, both give
// git's own numbers, never the last scan's.
TEST_F(GitTest, ScansInARowFollowEveryChange) {
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + "\n";
  const auto repo = make_repo("r");
  for (const char* f : {"a.txt", "b.txt", "d.txt", "sub/c.txt", "deep/e.txt"}) write_file(repo / f, lines);
  commit_all(repo, "base");
  struct Step {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Step steps[] = {
      {"an edit", [](const fs::path& r) { write_file(r / "a.txt", "one\n"); }},
      {"the same file edited again", [](const fs::path& r) { write_file(r / "a.txt", "one\ntwo\nthree\n"); }},
      {"the same file, the same size, other text",
       [](const fs::path& r) {
         const auto before = fs::last_write_time(r / "a.txt");
         write_file(r / "a.txt", "one\nTWO\nthree\n");
         fs::last_write_time(r / "a.txt", before);
       }},
      {"nothing changed", [](const fs::path&) {}},
      {"a second file edited", [](const fs::path& r) { write_file(r / "b.txt", "b\n"); }},
      {"the first one staged", [](const fs::path& r) { run_git(r, {"add", "a.txt"}); }},
      {"the staged file edited again", [](const fs::path& r) { write_file(r / "a.txt", "staged and more\n"); }},
      {"the same staged file, other text", [](const fs::path& r) { write_file(r / "a.txt", "x\ny\n"); }},
      {"everything committed", [](const fs::path& r) { run_git(r, {"commit", "-q", "-am", "next"}); }},
      {"clean again", [](const fs::path&) {}},
      {"a deletion and an untracked file",
       [](const fs::path& r) {
         fs::remove(r / "d.txt");
         write_file(r / "u.txt", "u\n");
       }},
      {"the deleted file back with other text", [](const fs::path& r) { write_file(r / "d.txt", "back\n"); }},
      {"a staged rename", [](const fs::path& r) { run_git(r, {"mv", "sub/c.txt", "moved.txt"}); }},
      {"the work tree reset", [](const fs::path& r) { run_git(r, {"reset", "-q", "--hard"}); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(repo);
    const GitSnapshot s = scan_git_status(repo);
    // A scan from a folder inside the work tree takes the whole diff: the same numbers.
    const GitSnapshot inside = scan_git_status(repo / "deep");
    const auto want = gits_own_lines(repo);
    EXPECT_EQ(s.insertions, want.first);
    EXPECT_EQ(s.deletions, want.second);
    EXPECT_EQ(inside.insertions, want.first);
    EXPECT_EQ(inside.deletions, want.second);
  }
}

TEST_F(GitTest, ShortstatWithoutCommitsAndWithAConflict) {
  const auto fresh = make_repo("fresh");
  write_file(fresh / "a.txt", "1\n");
  run_git(fresh, {"add", "a.txt"});
  const GitSnapshot s = scan_git_status(fresh);
  EXPECT_EQ(s.insertions + s.deletions, 0u);
  EXPECT_EQ(s.dirty_count, 1u);

  const auto repo = make_repo("c");
  EXPECT_TRUE(merge_into_a_conflict(repo));
  const GitSnapshot c = scan_git_status(repo);
  EXPECT_EQ(c.dirty_count, 1u);
  EXPECT_GT(c.insertions, 0u);
}

}  // namespace
}  // namespace tw::git
