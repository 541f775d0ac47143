#include <gtest/gtest.h>

#include "base/core/core.h"
#include "base/json/json.h"
#include "git/checkpoint.h"
#include "git/file_change.h"
#include "git/run_git.h"
#include "git/snapshot.h"
#include "git/test_util.h"
#include "store/connection.h"
#include "store/settings.h"

namespace tw::git {
namespace {

namespace fs = std::filesystem;
using testing::GitTest;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class CheckpointTest : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    work_ = make_repo("work");
    write_file(work_ / ".gitignore", "*.log\n");
    write_file(work_ / "keep.txt", "keep\n");
    commit_all(work_, "user commit");
    user_head_ = run_git(work_, {"rev-parse", "HEAD"});
    user_index_ = *read_file(work_ / ".git" / "index");
    git_dir_ = checkpoint_git_dir(root_ / "data", 7);
  }

  std::string store(std::initializer_list<std::string> args) {
    return checkpoint_git(git_dir_, std::nullopt, std::nullopt,
                          std::span<const std::string>(args.begin(), args.size()));
  }
  std::vector<std::string> refs() {
    std::vector<std::string> out;
    for (auto& line :
         nonblank_output_lines(store({"for-each-ref", "--format=%(refname)", "refs/"}))) {
      out.push_back(line);
    }
    return out;
  }
  int safety_refs() {
    int n = 0;
    for (auto& r : refs()) n += r.find("/safety/") != std::string::npos;
    return n;
  }
  // The user's repository is never touched by the store.
  void expect_user_repo_untouched() {
    EXPECT_EQ(run_git(work_, {"rev-parse", "HEAD"}), user_head_);
    EXPECT_EQ(read_file(work_ / ".git" / "index"), user_index_);
    EXPECT_EQ(run_git(work_, {"for-each-ref", "--format=%(refname)", "refs/tarnwheel/"}), "");
  }

  fs::path work_;
  fs::path git_dir_;
  std::string user_head_;
  std::string user_index_;
};

TEST(CheckpointPaths, StoreLocationFromDataDirAndTaskId) {
  EXPECT_EQ(checkpoint_git_dir("/d", 42), fs::path("/d/checkpoints/42/snap.git"));
  EXPECT_EQ(checkpoint_git_dir("/d", -3), fs::path("/d/checkpoints/-3/snap.git"));
}

TEST(ParseCheckpointRefLines, KeepsOnlyDecimalOrdinalsThatFit) {
  const std::string text =
      "refs/tarnwheel/checkpoints/10\n"
      "refs/tarnwheel/checkpoints/2\r\n"
      "refs/tarnwheel/checkpoints/safety/1700000000000\n"
      "refs/tarnwheel/checkpoints/+33\n"
      "refs/tarnwheel/checkpoints/4294967295\n"
      "refs/tarnwheel/checkpoints/4294967296\n"
      "refs/tarnwheel/checkpoints/-1\n"
      "refs/tarnwheel/checkpoints/\n"
      "refs/tarnwheel/checkpoints/7x\n"
      "refs/other/5\n"
      "refs/tarnwheel/checkpoints/1";
  EXPECT_EQ(parse_checkpoint_ref_lines(text),
            (std::vector<uint32_t>{10, 2, 33, 4294967295u, 1}));
}

TEST(ParseCheckpointDiff, PairsNamesWithCountsByPath) {
  using namespace std::string_literals;
  const std::string numstat = "3\t1\tsrc/a.c\0-\t-\timg.png\0" "5\t0\tnew.txt\0bad\n\0\0"s;
  const std::string names = "M\0src/a.c\0M\0img.png\0D\0new.txt\0A\0gone.txt\0T\0"s;
  EXPECT_EQ(parse_checkpoint_diff(numstat, names),
            (std::vector<GitFileChange>{{"src/a.c", "M", 3, 1, false},
                                        {"img.png", "M", 0, 0, false},
                                        {"new.txt", "D", 5, 0, false},
                                        {"gone.txt", "A", 0, 0, false}}));
  EXPECT_EQ(git_file_changes_json(parse_checkpoint_diff(numstat, names)).dump().substr(0, 81),
            R"([{"path":"src/a.c","status":"M","insertions":3,"deletions":1,"isUntracked":false})");
}

TEST_F(CheckpointTest, FirstCaptureCreatesThePrivateStore) {
  capture_turn_checkpoint(git_dir_, work_, 1);

  EXPECT_TRUE(fs::exists(root_ / "data" / "checkpoints" / "7" / "snap.git" / "HEAD"));
  const std::pair<std::string, std::string> config[] = {
      {"core.bare", "false"},     {"core.autocrlf", "false"}, {"core.filemode", "false"},
      {"user.name", "tarnwheel"},
  };
  for (const auto& [key, value] : config) {
    SCOPED_TRACE(key);
    EXPECT_EQ(trimmed(store({"config", key})), value);
  }
  EXPECT_FALSE(trimmed(store({"config", "user.email"})).empty());
  EXPECT_EQ(read_file(git_dir_ / "info" / "exclude"), "/.git/\n");
  EXPECT_EQ(refs(), (std::vector<std::string>{"refs/tarnwheel/checkpoints/1"}));
  EXPECT_EQ(trimmed(store({"log", "-1", "--format=%s|%P", "refs/tarnwheel/checkpoints/1"})),
            "turn 1|");
  // The snapshot holds the work tree, not the user's .git and not ignored files.
  write_file(work_ / "debug.log", "ignored\n");
  capture_turn_checkpoint(git_dir_, work_, 2);
  EXPECT_EQ(store({"ls-tree", "-r", "--name-only", "refs/tarnwheel/checkpoints/2"}),
            ".gitignore\nkeep.txt\n");
  expect_user_repo_untouched();
}

TEST_F(CheckpointTest, ThreeCapturesMakeThreeCheckpointsAndRecaptureReplaces) {
  EXPECT_EQ(list_checkpoint_ordinals(git_dir_), std::vector<uint32_t>{});
  EXPECT_FALSE(fs::exists(git_dir_));  // listing never creates the store

  for (uint32_t n : {10u, 2u, 33u}) {
    write_file(work_ / "turn.txt", "before turn " + std::to_string(n) + "\n");
    capture_turn_checkpoint(git_dir_, work_, n);
  }
  const std::string first_two = trimmed(store({"rev-parse", "refs/tarnwheel/checkpoints/2"}));
  save_safety_checkpoint(git_dir_, work_);
  EXPECT_EQ(list_checkpoint_ordinals(git_dir_), (std::vector<uint32_t>{2, 10, 33}));

  write_file(work_ / "turn.txt", "again\n");
  capture_turn_checkpoint(git_dir_, work_, 2);
  EXPECT_EQ(list_checkpoint_ordinals(git_dir_), (std::vector<uint32_t>{2, 10, 33}));
  EXPECT_NE(trimmed(store({"rev-parse", "refs/tarnwheel/checkpoints/2"})), first_two);
  EXPECT_EQ(store({"show", "refs/tarnwheel/checkpoints/2:turn.txt"}), "again\n");
  EXPECT_EQ(checkpoint_ordinals_json(list_checkpoint_ordinals(git_dir_)).dump(), "[2,10,33]");
  expect_user_repo_untouched();
}

TEST_F(CheckpointTest, DiffListsWhatARestoreWouldChange) {
  write_file(work_ / "mod.txt", "a\nb\n");
  write_file(work_ / "del.txt", "gone soon\n");
  write_file(work_ / "bin.dat", std::string("\0\1\2\3", 4));
  capture_turn_checkpoint(git_dir_, work_, 1);
  const std::string store_index = *read_file(git_dir_ / "index");

  write_file(work_ / "mod.txt", "a\nB\nc\n");
  fs::remove(work_ / "del.txt");
  write_file(work_ / "new.txt", "1\n2\n3\n");
  write_file(work_ / "bin.dat", std::string("\0\1\2\4\5", 5));
  write_file(work_ / "x.log", "ignored\n");

  // From now to the checkpoint: a restore deletes the new file and brings the deleted one back.
  const auto files = checkpoint_diff_files(git_dir_, work_, 1);
  EXPECT_EQ(files, (std::vector<GitFileChange>{{"bin.dat", "M", 0, 0, false},
                                               {"del.txt", "A", 1, 0, false},
                                               {"mod.txt", "M", 1, 2, false},
                                               {"new.txt", "D", 0, 3, false}}));
  const std::string diff = checkpoint_file_diff(git_dir_, work_, 1, "mod.txt");
  EXPECT_NE(diff.find("--- a/mod.txt\n+++ b/mod.txt\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("-B\n-c\n+b\n"), std::string::npos) << diff;
  const std::string made = checkpoint_file_diff(git_dir_, work_, 1, "new.txt");
  EXPECT_NE(made.find("--- a/new.txt\n+++ /dev/null\n"), std::string::npos) << made;
  EXPECT_NE(made.find("-1\n-2\n-3\n"), std::string::npos) << made;
  EXPECT_EQ(checkpoint_file_diff(git_dir_, work_, 1, "keep.txt"), "");

  // Diffs use a throwaway index: the store's own index and refs do not move.
  EXPECT_EQ(read_file(git_dir_ / "index"), store_index);
  EXPECT_FALSE(fs::exists(git_dir_ / "diff-index.tmp"));
  EXPECT_EQ(list_checkpoint_ordinals(git_dir_), std::vector<uint32_t>{1});

  // No checkpoint, nothing to compare with: refused as a restore is, never "nothing changed".
  for (const auto& diff : std::vector<std::function<void()>>{[&] { checkpoint_diff_files(git_dir_, work_, 9); },
                                                             [&] { checkpoint_file_diff(git_dir_, work_, 9, "mod.txt"); }}) {
    try {
      diff();
      ADD_FAILURE() << "a diff against a missing checkpoint was answered";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::kNotFound);
      EXPECT_EQ(e.text(), "no code checkpoint for ordinal 9");
    }
  }
  expect_user_repo_untouched();
}

// An agent that rewrites a file with as many bytes in the second the checkpoint was taken
// leaves git's stat data unchanged; only git's same-second check sees the edit, and that
// check reads the store index's own time, which the comparison's throwaway copy must keep.
TEST_F(CheckpointTest, SameSecondSameSizeEditIsSeen) {
  using namespace std::chrono;
  const auto second = fs::file_time_type(floor<seconds>(fs::file_time_type::clock::now().time_since_epoch()) - seconds(100));
  write_file(work_ / "a.txt", "one\ntwo\n");
  fs::last_write_time(work_ / "a.txt", second);
  capture_turn_checkpoint(git_dir_, work_, 1);
  // As if the checkpoint had been written within that same second.
  fs::last_write_time(git_dir_ / "index", second + milliseconds(500));

  write_file(work_ / "a.txt", "one\nTWO\n");
  fs::last_write_time(work_ / "a.txt", second);
  const auto files = checkpoint_diff_files(git_dir_, work_, 1);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "a.txt");
  EXPECT_NE(checkpoint_file_diff(git_dir_, work_, 1, "a.txt").find("-TWO\n+two\n"),
            std::string::npos);
}

TEST_F(CheckpointTest, PathspecLookingFileNamesAreLiteral) {
  write_file(work_ / ":(glob)*", "one\n");
  write_file(work_ / "other.txt", "one\n");
  capture_turn_checkpoint(git_dir_, work_, 1);
  write_file(work_ / ":(glob)*", "two\n");
  write_file(work_ / "other.txt", "two\n");

  const std::string diff = checkpoint_file_diff(git_dir_, work_, 1, ":(glob)*");
  EXPECT_NE(diff.find("+++ b/:(glob)*"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("other.txt"), std::string::npos) << diff;
  EXPECT_EQ(checkpoint_file_diff(git_dir_, work_, 1, "*.txt"), "");
}

TEST_F(CheckpointTest, RestoreBringsTheTreeBackAndKeepsASafetyRef) {
  for (uint32_t n = 1; n <= 5; ++n) {
    write_file(work_ / ("f" + std::to_string(n) + ".txt"), "created before " + std::to_string(n + 1) + "\n");
    write_file(work_ / "keep.txt", "state " + std::to_string(n) + "\n");
    capture_turn_checkpoint(git_dir_, work_, n);
  }
  // Checkpoint 3 holds f1, f2 and keep.txt "state 3".
  fs::remove(work_ / "f1.txt");
  write_file(work_ / "later/dir/new.txt", "new\n");
  write_file(work_ / "after.log", "ignored, stays\n");

  restore_checkpoint(git_dir_, work_, 3);

  EXPECT_EQ(list_checkpoint_ordinals(git_dir_), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(safety_refs(), 1);
  EXPECT_EQ(read_file(work_ / "keep.txt"), "state 3\n");
  EXPECT_EQ(read_file(work_ / "f1.txt"), "created before 2\n");
  EXPECT_TRUE(fs::exists(work_ / "f3.txt"));
  EXPECT_FALSE(fs::exists(work_ / "f4.txt"));
  EXPECT_FALSE(fs::exists(work_ / "later"));
  EXPECT_EQ(read_file(work_ / "after.log"), "ignored, stays\n");
  EXPECT_TRUE(fs::exists(work_ / ".git" / "HEAD"));
  // The safety ref holds what was there before the restore.
  std::string safety;
  for (auto& r : refs()) {
    if (r.find("/safety/") != std::string::npos) safety = r;
  }
  EXPECT_EQ(store({"show", safety + ":later/dir/new.txt"}), "new\n");
  EXPECT_EQ(checkpoint_diff_files(git_dir_, work_, 3), std::vector<GitFileChange>{});
  expect_user_repo_untouched();
}

// Checkpoints are the program's own writes: no hook runs for them, not even one the
// user's global configuration names (the store's capture writes an index and refs, the
// restore checks files out).
TEST_F(CheckpointTest, NoHookRunsForTheStoresWrites) {
  const fs::path hooks = root_ / "hooks", ran = root_ / "ran";
  fs::create_directories(ran);
  for (const char* name : {"post-index-change", "reference-transaction", "post-checkout", "pre-commit",
                           "post-commit", "pre-auto-gc"}) {
    write_file(hooks / name, "#!/bin/sh\ntouch '" + (ran / name).string() + "'\n");
    fs::permissions(hooks / name, fs::perms::owner_all);
  }
  write_file(root_ / "global.gitconfig", "[core]\n\thooksPath = " + hooks.string() + "\n");
  ScopedEnv global("GIT_CONFIG_GLOBAL", (root_ / "global.gitconfig").string());
  // The configuration is live: the user's own commit runs them.
  write_file(work_ / "keep.txt", "asked\n");
  run_git(work_, {"commit", "-q", "-a", "-m", "asked"});
  ASSERT_TRUE(fs::exists(ran / "pre-commit"));
  fs::remove_all(ran);
  fs::create_directories(ran);

  capture_turn_checkpoint(git_dir_, work_, 1);
  write_file(work_ / "keep.txt", "later\n");
  capture_turn_checkpoint(git_dir_, work_, 2);
  checkpoint_diff_files(git_dir_, work_, 1);
  checkpoint_file_diff(git_dir_, work_, 1, "keep.txt");
  restore_checkpoint(git_dir_, work_, 1);
  prune_checkpoints_after(git_dir_, 1);
  EXPECT_EQ(read_file(work_ / "keep.txt"), "asked\n");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(ran)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{});
}

// A repository embedded in the task's folder has a configuration of its own. The store's
// captures and comparisons take its checked-out commit and never look into its work tree,
// where a file whose stat data changed would be read again through its clean filter.
TEST_F(CheckpointTest, AnEmbeddedRepositorysFiltersNeverRun) {
  const fs::path ran = root_ / "ran";
  fs::create_directories(ran);
  write_file(root_ / "hook.sh", "#!/bin/sh\ntouch '" + ran.string() + "'/$1\ncat\n");
  fs::permissions(root_ / "hook.sh", fs::perms::owner_all);
  const fs::path inner = make_repo("work/inner");
  write_file(inner / "i.txt", "i\n");
  commit_all(inner, "inner");
  for (const char* part : {"clean", "smudge", "process"}) {
    run_git(inner, {"config", std::string("filter.sub.") + part, (root_ / "hook.sh").string() + " " + part});
  }
  run_git(inner, {"config", "core.fsmonitor", (root_ / "hook.sh").string() + " fsmonitor"});
  write_file(inner / ".git/info/attributes", "* filter=sub\n");
  capture_turn_checkpoint(git_dir_, work_, 1);
  fs::last_write_time(inner / "i.txt", fs::file_time_type::clock::now() - std::chrono::hours(100));
  write_file(work_ / "keep.txt", "later\n");
  capture_turn_checkpoint(git_dir_, work_, 2);
  EXPECT_EQ(checkpoint_diff_files(git_dir_, work_, 1).size(), 1u);
  checkpoint_file_diff(git_dir_, work_, 1, "keep.txt");
  checkpoint_file_diff(git_dir_, work_, 1, "inner");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(ran)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{});
}

TEST_F(CheckpointTest, RestoreOfMissingCheckpointChangesNothing) {
  write_file(work_ / "x.txt", "x\n");
  try {
    restore_checkpoint(git_dir_, work_, 4);
    FAIL() << "expected an error";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "not found: no code checkpoint for ordinal 4");
  }
  EXPECT_TRUE(fs::exists(git_dir_ / "HEAD"));  // created empty
  EXPECT_EQ(safety_refs(), 0);
  EXPECT_EQ(read_file(work_ / "x.txt"), "x\n");
}

TEST_F(CheckpointTest, SafetyRefsWithinOneMillisecondAreAllKept) {
  capture_turn_checkpoint(git_dir_, work_, 1);
  const auto frozen = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(5000)); };
  restore_checkpoint(git_dir_, work_, 1, frozen);
  write_file(work_ / "y.txt", "y\n");
  restore_checkpoint(git_dir_, work_, 1, frozen);
  const auto all = refs();
  EXPECT_NE(std::find(all.begin(), all.end(), "refs/tarnwheel/checkpoints/safety/5000"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "refs/tarnwheel/checkpoints/safety/5001"), all.end());
  EXPECT_EQ(store({"show", "refs/tarnwheel/checkpoints/safety/5001:y.txt"}), "y\n");
}

TEST_F(CheckpointTest, PruneKeepsTheOrdinalAndSafetyRefs) {
  for (uint32_t n = 1; n <= 6; ++n) capture_turn_checkpoint(git_dir_, work_, n);
  save_safety_checkpoint(git_dir_, work_);
  prune_checkpoints_after(git_dir_, 4);
  EXPECT_EQ(list_checkpoint_ordinals(git_dir_), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(safety_refs(), 1);
  EXPECT_NO_THROW(prune_checkpoints_after(root_ / "data" / "checkpoints" / "99" / "snap.git", 0));
}

TEST_F(CheckpointTest, StoreInsideTheWorkTreeIsNeverCaptured) {
  const auto git_dir = checkpoint_git_dir(work_ / "da[ta]", 7);
  write_file(work_ / "da[ta]" / "tarnwheel.db", "database\n");
  write_file(work_ / "da[ta]" / "checkpoints" / "8" / "other.txt", "another task\n");
  capture_turn_checkpoint(git_dir, work_, 1);
  EXPECT_EQ(read_file(git_dir / "info" / "exclude"),
            "/.git/\n/da\\[ta]/checkpoints/7/snap.git/\n/da\\[ta]/\n");
  const std::string listed = checkpoint_git(git_dir, std::nullopt, std::nullopt,
                                            std::vector<std::string>{"ls-tree", "-r", "--name-only",
                                                                     "refs/tarnwheel/checkpoints/1"});
  EXPECT_EQ(listed, ".gitignore\nkeep.txt\n");

  // A restore neither rewrites nor deletes anything under the data directory.
  write_file(work_ / "da[ta]" / "tarnwheel.db", "database, later\n");
  write_file(work_ / "da[ta]" / "checkpoints" / "9" / "x", "x\n");
  restore_checkpoint(git_dir, work_, 1);
  EXPECT_EQ(read_file(work_ / "da[ta]" / "tarnwheel.db"), "database, later\n");
  EXPECT_TRUE(fs::exists(work_ / "da[ta]" / "checkpoints" / "9" / "x"));
  EXPECT_TRUE(fs::exists(git_dir / "HEAD"));
}

TEST_F(CheckpointTest, LinkedWorktreeAsWorkTree) {
  const auto wt = root_ / "linked";
  run_git(work_, {"worktree", "add", "-q", "-b", "side", wt.string()});
  ASSERT_TRUE(fs::is_regular_file(wt / ".git"));
  capture_turn_checkpoint(git_dir_, wt, 1);
  write_file(wt / "made.txt", "m\n");
  restore_checkpoint(git_dir_, wt, 1);
  EXPECT_FALSE(fs::exists(wt / "made.txt"));
  EXPECT_TRUE(fs::is_regular_file(wt / ".git"));
  EXPECT_EQ(trimmed(run_git(wt, {"rev-parse", "--abbrev-ref", "HEAD"})), "side");
}

TEST_F(CheckpointTest, RemoveStore) {
  EXPECT_NO_THROW(remove_checkpoint_store(git_dir_));  // never had one
  capture_turn_checkpoint(git_dir_, work_, 1);
  remove_checkpoint_store(git_dir_);
  EXPECT_FALSE(fs::exists(git_dir_.parent_path()));
  EXPECT_TRUE(fs::exists(root_ / "data" / "checkpoints"));

  try {
    remove_checkpoint_store(work_ / ".git");
    FAIL() << "expected an error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::kInvalid);
  }
  EXPECT_TRUE(fs::exists(work_ / ".git" / "HEAD"));
}

TEST_F(CheckpointTest, CaptureEntryHonoursSettingAndOrdinalAndNeverThrows) {
  const auto data = root_ / "data";
  store::Sealer sealer{[](std::string_view v) { return std::string(v); },
                       [](std::string_view v) { return std::optional<std::string>(v); }};
  auto db = store::StoreHandle::open(root_ / "db" / "tarnwheel.db", {sealer, {}});

  struct Case {
    const char* name;
    bool setting_on;
    std::optional<uint32_t> ordinal;
    bool captured;
  };
  const Case cases[] = {
      {"no ordinal", true, std::nullopt, false},
      {"setting off", false, 3, false},
      {"setting on", true, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto conn = db.lock();
      store::set_code_checkpoints_enabled(*conn, c.setting_on);
    }
    capture_code_checkpoint(db, data, 7, work_, c.ordinal);
    EXPECT_EQ(!list_checkpoint_ordinals(git_dir_).empty(), c.captured);
  }

  // A failing capture is logged and answered, not thrown; without git the store answers
  // accordingly.
  auto failure = capture_code_checkpoint(data, 8, root_ / "missing", 1, true);
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->empty());
  EXPECT_FALSE(capture_code_checkpoint(data, 7, work_, 4, false));
  fs::create_directories(root_ / "empty-bin");
  ScopedEnv path("PATH", (root_ / "empty-bin").string());
  EXPECT_EQ(capture_code_checkpoint(data, 7, work_, 4, true), std::optional<std::string>("git executable not found"));
  try {
    capture_turn_checkpoint(git_dir_, work_, 4);
    FAIL() << "expected an error";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), "git executable not found");
  }
  EXPECT_EQ(list_checkpoint_ordinals(checkpoint_git_dir(data, 123)), std::vector<uint32_t>{});
}

// A capture that fails leaves its ordinal without a checkpoint, also when an earlier send
// of the same ordinal (a message edited and sent again) left one: that one is another state.
TEST_F(CheckpointTest, AFailedCaptureLeavesItsOrdinalWithoutACheckpoint) {
  const auto data = root_ / "data";
  const fs::path git_dir = checkpoint_git_dir(data, 7);
  write_file(work_ / "a.txt", "one\n");
  ASSERT_FALSE(capture_code_checkpoint(data, 7, work_, 0, true));
  ASSERT_FALSE(capture_code_checkpoint(data, 7, work_, 1, true));
  // A file made since whose object cannot be written: its fan-out folder is a file.
  fs::path fan;
  for (int i = 0; fan.empty() || fs::exists(fan); ++i) {
    write_file(work_ / "b.txt", "added since " + std::to_string(i) + "\n");
    const std::string blob = trimmed(checkpoint_git(git_dir, std::nullopt, std::nullopt,
                                                    std::vector<std::string>{"hash-object", (work_ / "b.txt").string()}));
    fan = git_dir / "objects" / blob.substr(0, 2);
  }
  write_file(fan, "not a folder\n");
  auto failure = capture_code_checkpoint(data, 7, work_, 1, true);
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("git command failed"), std::string::npos) << *failure;
  fs::remove(fan);

  EXPECT_EQ(list_checkpoint_ordinals(git_dir), std::vector<uint32_t>{0});
  try {
    checkpoint_diff_files(git_dir, work_, 1);
    ADD_FAILURE() << "a diff against the failed capture was answered";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "no code checkpoint for ordinal 1");
  }
  // The checkpoint before it still compares: b.txt came since.
  const auto files = checkpoint_diff_files(git_dir, work_, 0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "b.txt");
}

}  // namespace
}  // namespace tw::git
