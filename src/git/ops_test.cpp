#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/core/core.h"
#include "git/ops.h"
#include "git/run_git.h"
#include "git/runner.h"
#include "git/snapshot.h"
#include "git/test_util.h"
#include "git/watch.h"
#include "platform/cancel.h"

namespace tw::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GitTest;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(CheckBranchName, RefusesWhatGitWouldReadOtherwise) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"feature/x", true},
      {"fix-1", true},
      {"中文分支", true},
      {"", false},
      {"-f", false},
      {"--orphan", false},
      {"a..b", false},
      {"has space", false},
      {"@{-1}", false},
      {"x@{u}", false},
      {"tab\there", false},
      {"nl\nx", false},
      {std::string("nul\0x", 5), false},
      {"end.lock", false},
      {"a:b", false},
      {"HEAD~1", false},
      {"/lead", false},
      {"trail/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      EXPECT_NO_THROW(check_branch_name(c.name));
    } else {
      EXPECT_EQ(error_of([&] { check_branch_name(c.name); }).rfind("invalid input: branch name: ", 0), 0u);
    }
  }
}

TEST(CheckGitArgument, RefusesOptionsAndControlCharacters) {
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"../wt one", true}, {".claude/worktrees/a", true}, {"/abs/path", true},
      {"-b", false},       {"--force", false},           {"", false},
      {"a\nb", false},     {"a\rb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.ok) {
      EXPECT_NO_THROW(check_git_argument("worktree path", c.value));
    } else {
      EXPECT_EQ(error_of([&] { check_git_argument("worktree path", c.value); }),
                "invalid input: worktree path: " + c.value);
    }
  }
}

TEST(PlanPush, UpstreamOrPublishToOrigin) {
  struct Case {
    const char* name;
    bool upstream;
    std::optional<std::string> branch;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"with upstream", true, std::nullopt, {"push"}},
      {"without upstream", false, "feat", {"push", "-u", "origin", "feat"}},
      {"detached, no upstream", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_push(c.upstream, c.branch).args, c.want);
  }
}

TEST(WorktreeExcludeEntry, OnlyDotFoldersHoldingWorktrees) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {".claude/worktrees/card-12", "/.claude/worktrees/"},
      {".claude\\worktrees\\card-12", "/.claude/worktrees/"},
      {".x/worktrees/", "/.x/worktrees/"},
      {"worktrees/a", std::nullopt},
      {"./worktrees/a", std::nullopt},
      {"../x/worktrees/a", std::nullopt},
      {".x/worktrees", std::nullopt},
      {".x/other/a", std::nullopt},
      {"/abs/.x/worktrees/a", std::nullopt},
      {"C:/repo/.x/worktrees/a", std::nullopt},
      {".c:x/worktrees/a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(worktree_exclude_entry(c.path), c.want);
  }
}

TEST(ExcludeTextWith, AppendsOnceOnAFreshLine) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  const std::string e = "/.claude/worktrees/";
  const Case cases[] = {
      {"empty file", "", e + "\n"},
      {"ends with newline", "# x\n", "# x\n" + e + "\n"},
      {"last line without newline", "# x", "# x\n" + e + "\n"},
      {"already there", "a\n" + e + "\n", std::nullopt},
      {"already there with blanks", "  " + e + "  \r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exclude_text_with(c.text, e), c.want);
  }
}

TEST(GitWatchFilter, PathsInsideDotGit) {
  struct Case {
    const char* path;
    bool relevant;
  };
  const Case cases[] = {
      {"/r/src/a.txt", true},
      {"/r/.git", true},  // the folder itself: no separator after the name
      {"/r/.gitignore", true},
      {"/r/.git/HEAD", true},
      {"/r/.git/HEAD.lock", true},
      {"/r/.git/refs/heads/main", true},
      {"/r/.git/refs/remotes/origin/main", true},
      {"/r/.git/worktrees/wt/HEAD", true},
      {"/r/.git/index", false},
      {"/r/.git/index.lock", false},
      {"/r/.git/objects/ab/cdef", false},
      {"/r/.git/logs/HEAD", false},
      {"/r/.git/ORIG_HEAD", false},
      {"/r/.git/FETCH_HEAD", false},
      {"/r/.git/packed-refs", false},
      {"/r/sub/.git/index", false},
      {"/r/sub/.git/refs/heads/x", true},
      {"C:\\r\\.git\\index", false},
      {"C:\\r\\.git\\refs\\heads\\x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(git_watch_path_relevant(c.path), c.relevant);
  }
}

// ---- real repositories

class GitOpsTest : public GitTest {
 protected:
  // A repository with one commit on main and a bare "origin" holding main.
  fs::path repo_with_origin(const std::string& name) {
    fs::path origin = root_ / (name + "-origin.git");
    fs::create_directories(origin);
    run_git(origin, {"init", "-q", "--bare", "-b", "main"});
    fs::path repo = make_repo(name);
    write_file(repo / "a.txt", "a\n");
    commit_all(repo, "one");
    run_git(repo, {"remote", "add", "origin", origin.string()});
    run_git(repo, {"push", "-q", "-u", "origin", "main"});
    return repo;
  }
};

TEST_F(GitOpsTest, CheckoutCreateCommitAndPushThroughALocalOrigin) {
  fs::path repo = repo_with_origin("r");
  fs::path origin = root_ / "r-origin.git";

  GitSnapshot s = git_create_branch(repo, "feat");
  EXPECT_EQ(s.current, "feat");
  EXPECT_FALSE(s.has_upstream);
  write_file(repo / "b.txt", "b\nb\n");
  s = git_commit_all(repo, "add b");
  EXPECT_EQ(s.dirty_count, 0u);
  EXPECT_EQ(s.unpushed_count, 1u);
  // No upstream: published to origin under its own name, which becomes the upstream.
  s = git_push_current(repo);
  EXPECT_TRUE(s.has_upstream);
  EXPECT_EQ(s.unpushed_count, 0u);
  EXPECT_EQ(trim(run_git(origin, {"rev-parse", "feat"})), trim(run_git(repo, {"rev-parse", "HEAD"})));
  // With an upstream: a plain push.
  write_file(repo / "c.txt", "c\n");
  git_commit_all(repo, "add c");
  s = git_push_current(repo);
  EXPECT_EQ(s.ahead_count, 0u);

  // Track a branch that exists only on the remote.
  run_git(repo, {"push", "-q", "origin", "main:remote-only"});
  run_git(repo, {"fetch", "-q", "origin"});
  s = git_checkout_branch(repo, "remote-only", true);
  EXPECT_EQ(s.current, "remote-only");
  ASSERT_FALSE(s.locals.empty());
  bool tracked = false;
  for (const auto& b : s.locals) tracked = tracked || (b.name == "remote-only" && b.upstream == "origin/remote-only");
  EXPECT_TRUE(tracked);
  s = git_checkout_branch(repo, "main", false);
  EXPECT_EQ(s.current, "main");

  // An existing name fails with git's error and changes nothing.
  EXPECT_NE(error_of([&] { git_create_branch(repo, "feat"); }).find("git command failed: "), std::string::npos);
  EXPECT_EQ(scan_git_status(repo).current, "main");
}

TEST_F(GitOpsTest, FailuresAndRefusals) {
  fs::path repo = repo_with_origin("r");
  write_file(repo / "dirty.txt", "x\n");
  // "-f" would discard work as "checkout -f": refused before git runs.
  EXPECT_EQ(error_of([&] { git_checkout_branch(repo, "-f", false); }), "invalid input: branch name: -f");
  EXPECT_EQ(error_of([&] { git_create_branch(repo, "--orphan"); }), "invalid input: branch name: --orphan");
  EXPECT_TRUE(fs::exists(repo / "dirty.txt"));

  // Nothing to commit: add -A runs, the commit fails.
  fs::remove(repo / "dirty.txt");
  EXPECT_EQ(error_of([&] { git_commit_all(repo, "nothing"); }).rfind("git command failed: ", 0), 0u);

  // Detached HEAD without upstream: the symbolic-ref error, nothing pushed.
  run_git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(error_of([&] { git_push_current(repo); }),
            "git command failed: fatal: ref HEAD is not a symbolic ref");

  // A repository without "origin".
  fs::path lone = make_repo("lone");
  write_file(lone / "a", "a\n");
  commit_all(lone, "one");
  EXPECT_EQ(error_of([&] { git_push_current(lone); }).rfind("git command failed: ", 0), 0u);

  // A folder inside a repository but without its own ".git", and one outside any.
  fs::create_directories(repo / "sub");
  EXPECT_EQ(error_of([&] { git_commit_all(repo / "sub", "m"); }), "not a git repository");
  EXPECT_TRUE(scan_git_status(repo / "sub").enabled);
  fs::create_directories(root_ / "plain");
  EXPECT_EQ(error_of([&] { git_push_current(root_ / "plain"); }), "not a git repository");
}

TEST_F(GitOpsTest, NoCommitYetAndNestedRepository) {
  fs::path repo = make_repo("fresh");
  write_file(repo / "a.txt", "1\n2\n");
  GitSnapshot s = git_commit_all(repo, "first");
  EXPECT_EQ(s.current, "main");
  EXPECT_EQ(s.unpushed_count, 1u);
  // A nested repository is its own repository for the commands.
  fs::path inner = repo / "inner";
  fs::create_directories(inner);
  run_git(inner, {"init", "-q", "-b", "trunk"});
  write_file(inner / "x", "x\n");
  s = git_commit_all(inner, "inner");
  EXPECT_EQ(s.current, "trunk");
  EXPECT_EQ(scan_git_status(repo).current, "main");
}

TEST_F(GitOpsTest, GitMissingFromPath) {
  fs::path repo = make_repo("r");
  ScopedEnv path("PATH", (root_ / "empty-bin").string());
  EXPECT_EQ(error_of([&] { git_commit_all(repo, "m"); }), "git executable not found");
  EXPECT_EQ(error_of([&] { check_branch_name("ok"); }), "git executable not found");
  EXPECT_FALSE(scan_git_status(repo).enabled);
}

TEST_F(GitOpsTest, InitExampleRepoOnceWithoutTouchingConfiguration) {
  fs::path ex = root_ / "example";
  fs::create_directories(ex);
  write_file(ex / "README.md", "hi\n");
  // The fixture's author variables would take precedence over -c user.*.
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) {
    unset.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
  }
  GitSnapshot s = init_example_repo(ex);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.dirty_count, 0u);
  EXPECT_EQ(run_git(ex, {"log", "--format=%an <%ae>|%s"}),
            "TarnWheel <example@tarnwheel.invalid>|chore: 初始化示例工作区\n");
  EXPECT_EQ(error_of([&] { run_git(ex, {"config", "--local", "--get-regexp", "^user\\."}); }).rfind("git command failed", 0), 0u);
}

TEST_F(GitOpsTest, WorktreesAddedAndRemovedAsGitListsThem) {
  fs::path repo = repo_with_origin("r");
  // New branch from a base under a dot-folder: the exclude entry is written once.
  auto list = add_worktree(repo, ".claude/worktrees/a b", "wt-a", std::string("main"), true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].is_main);
  EXPECT_EQ(list[1].branch, "wt-a");
  EXPECT_EQ(list[1].path, (fs::canonical(repo) / ".claude/worktrees/a b").string());
  add_worktree(repo, ".claude/worktrees/b", "wt-b", std::nullopt, true);
  const auto exclude = read_file(repo / ".git/info/exclude").value_or("");
  ASSERT_NE(exclude.find("/.claude/worktrees/\n"), std::string::npos);
  EXPECT_EQ(exclude.find("/.claude/worktrees/"), exclude.rfind("/.claude/worktrees/"));
  // The worktrees stay out of the main worktree's status.
  EXPECT_EQ(scan_git_status(repo).dirty_count, 0u);

  // Existing branch, base ignored; a path outside the repository writes no entry.
  run_git(repo, {"branch", "side"});
  list = add_worktree(repo, (root_ / "side-wt").string(), "side", std::string("--bogus"), false);
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(list.back().branch, "side");

  // git's own list afterwards agrees.
  auto listed = parse_worktree_list(run_git(repo, {"worktree", "list", "--porcelain"}));
  EXPECT_EQ(listed, list);

  // Refusals before git runs.
  EXPECT_EQ(error_of([&] { add_worktree(repo, "-x", "wt-c", std::nullopt, true); }), "invalid input: worktree path: -x");
  EXPECT_EQ(error_of([&] { add_worktree(repo, "p", "-b", std::nullopt, false); }), "invalid input: branch: -b");
  EXPECT_EQ(error_of([&] { add_worktree(repo, "p", "a..b", std::nullopt, true); }), "invalid input: branch name: a..b");
  EXPECT_EQ(error_of([&] { add_worktree(repo, "p", "ok", std::string("-f"), true); }), "invalid input: base: -f");
  EXPECT_EQ(error_of([&] { remove_worktree(repo, "--force", false); }), "invalid input: worktree path: --force");

  // A dirty worktree needs force.
  write_file(repo / ".claude/worktrees/b/new.txt", "x\n");
  EXPECT_EQ(error_of([&] { remove_worktree(repo, ".claude/worktrees/b", false); }).rfind("git command failed: ", 0), 0u);
  list = remove_worktree(repo, ".claude/worktrees/b", true);
  EXPECT_EQ(list.size(), 3u);
  list = remove_worktree(repo, ".claude/worktrees/a b", false);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(parse_worktree_list(run_git(repo, {"worktree", "list", "--porcelain"})), list);
}

TEST_F(GitOpsTest, AWorkspaceThatIsALinkedWorktree) {
  fs::path repo = repo_with_origin("r");
  fs::path linked = root_ / "linked";
  run_git(repo, {"worktree", "add", "-q", "-b", "lw", linked.string()});
  ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
  // Its ".git" is a file: commands work, the exclude entry cannot be written.
  write_file(linked / "f", "f\n");
  EXPECT_EQ(git_commit_all(linked, "in linked").current, "lw");
  auto list = add_worktree(linked, ".tw/worktrees/n", "n", std::nullopt, true);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_FALSE(fs::exists(linked / ".git" / "info"));
}

// ---- the watcher on real repositories

struct Counter {
  std::atomic<int> n{0};
  int wait_settled(std::chrono::milliseconds settle = 900ms) {
    // Settled: no call for `settle` after the last one.
    int last = -1;
    while (last != n.load()) {
      last = n.load();
      std::this_thread::sleep_for(settle);
    }
    return last;
  }
};

class GitWatcherTest : public GitOpsTest {};

// The quiet period on a clock the test steps: real edits wait for the clock, not for time.
class SteppedClock final : public platform::DebounceClock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point) override {
    cv.wait_for(lock, 1ms);
  }

 private:
  std::mutex mu_;
  time_point now_{};
};

// Bursts are told apart on the stepped clock, not by real time: each action's events,
// however slowly a loaded machine delivers them, are one burst until the clock moves on.
TEST_F(GitWatcherTest, OneCallPerBurstNoneForDroppedPaths) {
  fs::path repo = repo_with_origin("r");
  auto clock = std::make_shared<SteppedClock>();
  Counter calls;
  GitWatcher w([&] { ++calls.n; }, clock);
  w.set_target(repo);
  ASSERT_EQ(w.watched(), repo);
  // Lets the action's events arrive, ends the burst on the clock, and answers the calls.
  auto burst_ends = [&](int want) {
    std::this_thread::sleep_for(300ms);
    clock->advance(kGitWatchQuiet);
    EXPECT_TRUE(testkit::eventually([&] { return calls.n.load() >= want; }, 5s));
    std::this_thread::sleep_for(100ms);
    return calls.n.load();
  };

  // Two saves within the quiet period: one call.
  write_file(repo / "a.txt", "x\n");
  write_file(repo / "a.txt", "y\n");
  EXPECT_EQ(burst_ends(1), 1);

  // Staging only writes the index and objects: nothing.
  run_git(repo, {"add", "a.txt"});
  EXPECT_EQ(burst_ends(1), 1);

  // A commit moves the branch reference.
  run_git(repo, {"commit", "-q", "-m", "two"});
  EXPECT_EQ(burst_ends(2), 2);

  // checkout and stash, each one burst.
  run_git(repo, {"checkout", "-q", "-b", "other"});
  EXPECT_EQ(burst_ends(3), 3);
  write_file(repo / "a.txt", "stash me\n");
  EXPECT_EQ(burst_ends(4), 4);
  run_git(repo, {"stash", "-q"});
  EXPECT_EQ(burst_ends(5), 5);

  // An npm-install-sized burst: 20,000 files in new folders, one call.
  for (int d = 0; d < 200; ++d) {
    fs::path dir = repo / "node_modules" / ("pkg" + std::to_string(d)) / "lib";
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) write_file(dir / ("f" + std::to_string(f) + ".js"), "x");
  }
  EXPECT_EQ(burst_ends(6), 6);

  // Retargeted to nothing: changes call nothing.
  w.set_target(std::nullopt);
  EXPECT_FALSE(w.watched());
  write_file(repo / "a.txt", "z\n");
  EXPECT_EQ(burst_ends(6), 6);
}

TEST_F(GitWatcherTest, QuietPeriodOnAnInjectedClock) {
  fs::path repo = repo_with_origin("r");
  auto clock = std::make_shared<SteppedClock>();
  Counter calls;
  GitWatcher w([&] { ++calls.n; }, clock);
  w.set_target(repo);
  for (int i = 0; i < 5; ++i) write_file(repo / ("f" + std::to_string(i)), "x\n");
  // However long the test waits, the stepped clock has not moved: nothing yet.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(calls.n.load(), 0);
  clock->advance(299ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.n.load(), 0);
  clock->advance(1ms);
  ASSERT_TRUE(testkit::eventually([&] { return calls.n.load() == 1; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.n.load(), 1);
}

TEST_F(GitWatcherTest, AMissingTargetWatchesNothing) {
  Counter calls;
  GitWatcher w([&] { ++calls.n; });
  w.set_target(root_ / "missing");
  EXPECT_FALSE(w.watched());
}

// An event sink that keeps what it receives.
class Sink : public EventSink {
 public:
  void emit(std::string_view name, nlohmann::json payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), std::move(payload));
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return events.size();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

TEST_F(GitWatcherTest, ChangedEventCarriesTheTargetsIdAndScan) {
  fs::path a = repo_with_origin("a");
  fs::path b = make_repo("b");
  Sink sink;
  auto state = std::make_shared<GitWatchState>();
  start_git_watcher(sink, state);
  retarget_git_watch(*state, 1, a.string());
  retarget_git_watch(*state, 2, b.string());
  write_file(a / "ignored-now.txt", "x\n");
  write_file(b / "new.txt", "x\n");
  ASSERT_TRUE(testkit::eventually([&] { return sink.size() >= 1; }, 5s));
  std::this_thread::sleep_for(800ms);
  std::lock_guard lock(sink.mu);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "git/changed");
  EXPECT_EQ(sink.events[0].second["wsId"], 2);
  EXPECT_EQ(sink.events[0].second["snapshot"]["dirtyFiles"], nlohmann::json::array({"new.txt"}));
}

TEST_F(GitWatcherTest, WatcherScansIgnoreTheRepositorysFsmonitor) {
  fs::path repo = repo_with_origin("r");
  // A cloned repository could name any program as its fsmonitor hook.
  const fs::path marker = root_ / "hook-ran";
  write_file(root_ / "hook.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  fs::permissions(root_ / "hook.sh", fs::perms::owner_all);
  run_git(repo, {"config", "core.fsmonitor", (root_ / "hook.sh").string()});
  GitSnapshot s = scan_git_status(repo, GitAutoLimits{});
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(fs::exists(marker));
  // Nor does the panel's refresh: the page starts it by itself too.
  scan_git_status(repo);
  EXPECT_FALSE(fs::exists(marker));
  // A command the user asks for keeps git's behaviour.
  run_git(repo, {"status"});
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(GitWatcherTest, WatcherScansEndAtTheirTimeLimit) {
  fs::path repo = repo_with_origin("r");
  // A git that never ends: a wrapper first on PATH.
  fs::create_directories(root_ / "bin");
  write_file(root_ / "bin" / "git", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(root_ / "bin" / "git", fs::perms::owner_all);
  ScopedEnv path("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { run_git(repo, std::vector<std::string>{"status"}, GitAutoLimits{500ms}); }),
            "git command failed: timed out after 500 ms in " + repo.string());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A repository that keeps every git call waiting: a scan's calls share one limit (the scan
// fails once, naming the folder, instead of trying one call after another), and the exit
// path ends a call under way at once and lets no new one start git. Ending the calls holds
// for the rest of the process, so the test runs in a child of its own (this binary again,
// running this test alone) and the room's other tests can share one process with it.
TEST_F(GitWatcherTest, AStuckRepositoryCostsOneLimitAndNothingOnceTheProgramEnds) {
  auto body = [&] {
    fs::path repo = repo_with_origin("r");
    fs::create_directories(root_ / "bin");
    const fs::path started = root_ / "started";
    write_file(root_ / "bin" / "git", "#!/bin/sh\necho x >> '" + started.string() + "'\nexec sleep 30\n");
    fs::permissions(root_ / "bin" / "git", fs::perms::owner_all);
    ScopedEnv path("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");

    GitAutoLimits budget{400ms};
    budget.deadline = std::chrono::steady_clock::now() + 400ms;
    auto start = std::chrono::steady_clock::now();
    bool timed_out = false;
    try {
      scan_git_status(repo, budget);
    } catch (const GitTimedOut& e) {
      timed_out = true;
      EXPECT_EQ(std::string(e.what()).find("git command failed: timed out after 400 ms in " + repo.string()), 0u)
          << e.what();
    }
    EXPECT_TRUE(timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Once the budget is spent, a call of the same work fails without starting git.
    std::filesystem::remove(started);
    EXPECT_NE(error_of([&] { read_git(repo, std::vector<std::string>{"status"}, budget); }).find("timed out"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(started));

    std::string under_way;
    std::thread call([&] { under_way = error_of([&] { read_git(repo, std::vector<std::string>{"log"}, GitAutoLimits{30s}); }); });
    ASSERT_TRUE(wait_for([&] { return fs::exists(started); }, 5s));
    start = std::chrono::steady_clock::now();
    end_automatic_git_calls();
    call.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(under_way, "git command failed: the program is ending; git was not run in " + repo.string());
    std::filesystem::remove(started);
    EXPECT_EQ(error_of([&] { scan_git_status(repo); }), "git command failed: the program is ending; git was not run in " + repo.string());
    EXPECT_FALSE(fs::exists(started));
    // The writing commands the user asks for are not the program's own calls: they still run.
    platform::CancelToken cancel;
    std::thread user([&] { error_of([&] { run_git(repo, std::vector<std::string>{"push"}, cancel); }); });
    EXPECT_TRUE(wait_for([&] { return fs::exists(started); }, 5s));
    cancel.cancel();
    user.join();
  };
  if (std::getenv("TW_GIT_STUCK_CHILD")) {
    body();
    return;
  }
  // Not a death test: GoogleTest's captures the child's output in /tmp, which a test may not
  // write. The child is started at once after the fork, so no thread of this process matters.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TW_GIT_STUCK_CHILD", "1", 1);
    ::execl("/proc/self/exe", "git_tests", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child ended with status " << status;
}

}  // namespace
}  // namespace tw::git
