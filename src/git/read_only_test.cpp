// The reads the program starts on its own leave the repository's index alone: no
// index.lock, no rewritten index, so the user's own commits never collide with them.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/core/core.h"
#include "git/log_graph.h"
#include "git/review.h"
#include "git/run_git.h"
#include "git/snapshot.h"
#include "git/status.h"
#include "git/test_util.h"

namespace tw::git {
namespace {

namespace fs = std::filesystem;
using testing::GitTest;
using testing::write_file;

// Names created, written, moved in or removed in one folder (not below it).
class FolderEvents {
 public:
  explicit FolderEvents(const fs::path& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(),
                                  IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE),
              0);
  }
  ~FolderEvents() { ::close(fd_); }
  std::vector<std::string> drain() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0) names.emplace_back(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  }

 private:
  int fd_ = -1;
};

struct IndexStamp {
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  off_t size = 0;
  bool operator==(const IndexStamp&) const = default;
};

IndexStamp stamp(const fs::path& index) {
  struct stat st {};
  EXPECT_EQ(::stat(index.c_str(), &st), 0);
  return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, st.st_size};
}

std::vector<std::string> index_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (n.rfind("index", 0) == 0) out.push_back(n);
  }
  return out;
}

class ReadOnlyTest : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    repo_ = make_repo("r");
    for (int i = 0; i < 20; ++i) write_file(repo_ / ("f" + std::to_string(i) + ".txt"), "1\n2\n");
    commit_all(repo_, "one");
    run_git(repo_, {"checkout", "-q", "-b", "topic"});
    write_file(repo_ / "f0.txt", "1\n2\n3\n");
    commit_all(repo_, "two");
    // Something for every review list: staged, unstaged, untracked.
    write_file(repo_ / "f1.txt", "staged\n");
    run_git(repo_, {"add", "f1.txt"});
    write_file(repo_ / "f2.txt", "unstaged\n");
    write_file(repo_ / "new.txt", "new\n");
  }

  // Every tracked file's stat data stops matching the index while its content stays: the
  // case in which git refreshes the index and, when allowed, writes it back.
  void stir_stat_data() {
    static int shift = 0;
    shift += 2;
    for (int i = 0; i < 20; ++i) {
      const auto p = repo_ / ("f" + std::to_string(i) + ".txt");
      fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(shift));
    }
  }

  fs::path repo_;
};

TEST_F(ReadOnlyTest, ReadsNeitherLockNorRewriteTheIndex) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> read;
  };
  const Case cases[] = {
      {"snapshot", [](const fs::path& r) { scan_git_status(r); }},
      {"watcher's snapshot", [](const fs::path& r) { scan_git_status(r, GitAutoLimits{}); }},
      {"review unstaged", [](const fs::path& r) { review_files_for_mode(r, ReviewMode::kUnstaged); }},
      {"review staged", [](const fs::path& r) { review_files_for_mode(r, ReviewMode::kStaged); }},
      {"review branch", [](const fs::path& r) { review_files_for_mode(r, ReviewMode::kBranch); }},
      {"review last commit", [](const fs::path& r) { review_files_for_mode(r, ReviewMode::kLastCommit); }},
      {"file diff unstaged", [](const fs::path& r) { review_file_diff_text(r, ReviewMode::kUnstaged, "f2.txt"); }},
      {"file diff staged", [](const fs::path& r) { review_file_diff_text(r, ReviewMode::kStaged, "f1.txt"); }},
      {"file diff branch", [](const fs::path& r) { review_file_diff_text(r, ReviewMode::kBranch, "f0.txt"); }},
      {"file diff untracked", [](const fs::path& r) { review_file_diff_text(r, ReviewMode::kUnstaged, "new.txt"); }},
      {"log graph", [](const fs::path& r) { git_log_page(r, 0, 50); }},
      {"worktree list", [](const fs::path& r) { list_worktrees(r); }},
      {"reads through read_git", [](const fs::path& r) {
         read_git(r, {"diff", "HEAD"});
         read_git(r, {"diff", "--shortstat", "HEAD"});
         read_git(r, {"status", "--porcelain=v1", "-uall", "-z"});
       }},
  };
  const fs::path index = repo_ / ".git" / "index";
  FolderEvents events(repo_ / ".git");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stir_stat_data();
    events.drain();
    const IndexStamp before = stamp(index);
    c.read(repo_);
    EXPECT_EQ(events.drain(), std::vector<std::string>{});
    EXPECT_EQ(stamp(index), before);
  }

  // Unstaged edits only, the snapshot's lines counted with the index stat-dirty.
  run_git(repo_, {"reset", "-q"});
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "watcher's snapshot, unstaged only" : "snapshot, unstaged only");
    stir_stat_data();
    events.drain();
    const IndexStamp before = stamp(index);
    const GitSnapshot s = limited ? scan_git_status(repo_, GitAutoLimits{}) : scan_git_status(repo_);
    EXPECT_EQ(events.drain(), std::vector<std::string>{});
    EXPECT_EQ(stamp(index), before);
    EXPECT_EQ(s.insertions, 2u);  // f1 and f2 rewritten with one line each
    EXPECT_EQ(s.deletions, 4u);
  }

  // The same stirred files make plain git take the lock and rewrite the index: the cases
  // above did meet the situation.
  stir_stat_data();
  events.drain();
  const IndexStamp before = stamp(index);
  run_git(repo_, {"diff", "--shortstat", "HEAD"});
  EXPECT_NE(index_names(events.drain()), std::vector<std::string>{});
  EXPECT_NE(stamp(index), before);
}

TEST_F(ReadOnlyTest, CommitsNeverMeetALockWhileScansRun) {
  std::atomic<bool> stop{false};
  std::atomic<int> scans{0};
  std::thread scanner([&] {
    const GitAutoLimits limits;
    while (!stop) {
      scan_git_status(repo_, limits);
      review_files_for_mode(repo_, ReviewMode::kUnstaged);
      review_file_diff_text(repo_, ReviewMode::kUnstaged, "f3.txt");
      git_log_page(repo_, 0, 20);
      ++scans;
    }
  });
  std::vector<std::string> failures;
  for (int i = 0; i < 40; ++i) {
    stir_stat_data();
    write_file(repo_ / "f3.txt", "round " + std::to_string(i) + "\n");
    try {
      run_git(repo_, {"commit", "-q", "-a", "-m", "round " + std::to_string(i)});
    } catch (const AppError& e) {
      failures.push_back(e.text());
    }
  }
  stop = true;
  scanner.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(scans.load(), 5);
  EXPECT_EQ(run_git(repo_, {"rev-list", "--count", "HEAD"}), "42\n");
}

}  // namespace
}  // namespace tw::git
