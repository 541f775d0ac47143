#include "platform/fs_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

#include "platform/test_support.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Collects events; waits with a deadline.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FsEvent> events;

  void add(const FsEvent& e) {
    {
      std::lock_guard lock(mu);
      events.push_back(e);
    }
    cv.notify_all();
  }
  bool wait_for(const std::function<bool(const FsEvent&)>& match, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] {
      for (const auto& e : events) {
        if (match(e)) return true;
      }
      return false;
    });
  }
  bool has(FsEvent::Kind kind, const fs::path& p) {
    return wait_for([&](const FsEvent& e) { return e.kind == kind && e.path == p.string(); });
  }
};

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(FsWatcher, ReportsCreateModifyRemoveBelowTheRoot) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  Seen seen;
  FsWatcher w(dir.path(), [&](const FsEvent& e) { seen.add(e); });
  EXPECT_EQ(w.watched_folders(), 3u);

  const fs::path f = dir.path() / "a" / "b" / "f.txt";
  write(f, "one");
  EXPECT_TRUE(seen.has(FsEvent::Kind::kCreate, f));
  write(f, "two");
  EXPECT_TRUE(seen.has(FsEvent::Kind::kModify, f));
  fs::remove(f);
  EXPECT_TRUE(seen.has(FsEvent::Kind::kRemove, f));
}

TEST(FsWatcher, NewFoldersAreWatchedAndTheirEarlyFilesReported) {
  TempDir dir;
  Seen seen;
  FsWatcher w(dir.path(), [&](const FsEvent& e) { seen.add(e); });
  // Created faster than the watcher can add its watches: the early file is found by the
  // scan of the new folder, the later one by the new watch.
  fs::create_directories(dir.path() / "n1" / "n2" / "n3");
  write(dir.path() / "n1" / "n2" / "n3" / "early.txt", "x");
  EXPECT_TRUE(seen.has(FsEvent::Kind::kCreate, dir.path() / "n1" / "n2" / "n3" / "early.txt"));
  ASSERT_TRUE(testkit::eventually([&] { return w.watched_folders() == 4u; }, 5s));
  write(dir.path() / "n1" / "n2" / "n3" / "late.txt", "x");
  EXPECT_TRUE(seen.has(FsEvent::Kind::kCreate, dir.path() / "n1" / "n2" / "n3" / "late.txt"));
}

TEST(FsWatcher, AFolderMovedOutStopsReporting) {
  TempDir dir, outside;
  fs::create_directories(dir.path() / "m");
  Seen seen;
  FsWatcher w(dir.path(), [&](const FsEvent& e) { seen.add(e); });
  fs::rename(dir.path() / "m", outside.path() / "m");
  EXPECT_TRUE(seen.has(FsEvent::Kind::kRemove, dir.path() / "m"));
  ASSERT_TRUE(testkit::eventually([&] { return w.watched_folders() == 1u; }, 5s));
  write(outside.path() / "m" / "f", "x");
  write(dir.path() / "marker", "x");
  EXPECT_TRUE(seen.has(FsEvent::Kind::kCreate, dir.path() / "marker"));
  std::lock_guard lock(seen.mu);
  for (const auto& e : seen.events) EXPECT_EQ(e.path.find("/m/f"), std::string::npos) << e.path;
}

TEST(FsWatcher, QueueOverflowIsReportedAsAChangeOfTheRoot) {
  TempDir dir;
  Seen seen;
  std::atomic<bool> hold{true};
  FsWatcher w(dir.path(), [&](const FsEvent& e) {
    // Hold the reader on the first event so the kernel's queue fills up behind it.
    while (hold.load()) std::this_thread::sleep_for(1ms);
    seen.add(e);
  });
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 16384;
  limit_file >> limit;
  ASSERT_LT(limit, 200000) << "queue too large to overflow in a test";
  for (long i = 0; i < limit + 100; ++i) write(dir.path() / ("f" + std::to_string(i % 500)), "x");
  hold = false;
  EXPECT_TRUE(seen.has(FsEvent::Kind::kOverflow, dir.path()));
}

// A tree that needs more watches than the watcher's share gives them all back but the
// root's: the user's other tools keep theirs, and changes at the root still report, also
// for folders made later.
TEST(FsWatcher, OverItsShareItFallsBackToTheRootAlone) {
  TempDir dir;
  for (int i = 0; i < 10; ++i) fs::create_directories(dir.path() / ("d" + std::to_string(i)) / "inner");
  Seen seen;
  FsWatcher w(dir.path(), [&](const FsEvent& e) { seen.add(e); }, {}, 5);
  EXPECT_TRUE(w.coarse());
  EXPECT_EQ(w.watched_folders(), 1u);
  fs::create_directories(dir.path() / "later" / "deeper");
  write(dir.path() / "top.txt", "x");
  EXPECT_TRUE(seen.has(FsEvent::Kind::kCreate, dir.path() / "top.txt"));
  EXPECT_TRUE(seen.has(FsEvent::Kind::kCreate, dir.path() / "later"));
  EXPECT_EQ(w.watched_folders(), 1u);

  // Within its share nothing changes, and skipped folders cost no watch.
  FsWatcher fine(dir.path(), [](const FsEvent&) {}, [](const fs::path& p) { return p.filename() == "inner"; }, 100);
  EXPECT_FALSE(fine.coarse());
  EXPECT_EQ(fine.watched_folders(), 13u);  // the root, d0..d9, later and later/deeper
}

TEST(FsWatcher, RefusesARootThatIsNoFolder) {
  TempDir dir;
  write(dir.path() / "file", "x");
  for (const fs::path& p : {dir.path() / "missing", dir.path() / "file"}) {
    SCOPED_TRACE(p);
    EXPECT_THROW(FsWatcher(p, [](const FsEvent&) {}), AppError);
  }
}

// ---- Debouncer with a clock the test steps

class ManualClock final : public DebounceClock {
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
    // Real time stands still for the debouncer; a short real wait lets it see the steps.
    cv.wait_for(lock, 1ms);
  }

 private:
  std::mutex mu_;
  time_point now_{};
};

TEST(Debouncer, FiresOnceQuietAfterTheLastPoke) {
  struct Case {
    const char* name;
    std::vector<int> pokes_at_ms;  // manual-clock times of the pokes
    int check_at_ms;
    int fired;
  };
  const Case cases[] = {
      {"nothing poked", {}, 1000, 0},
      {"before the quiet period ends", {0}, 299, 0},
      {"at the end of the quiet period", {0}, 300, 1},
      {"a burst counts from its last poke", {0, 100, 200, 290}, 589, 0},
      {"the burst fires once", {0, 100, 200, 290}, 590, 1},
      {"two bursts apart fire twice", {0, 1000}, 1300, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    std::atomic<int> fired{0};
    {
      Debouncer d(300ms, [&] { ++fired; }, clock);
      int t = 0;
      for (int at : c.pokes_at_ms) {
        clock->advance(std::chrono::milliseconds(at - t));
        t = at;
        std::this_thread::sleep_for(20ms);  // lets an earlier burst fire when it is due
        d.poke();
      }
      clock->advance(std::chrono::milliseconds(c.check_at_ms - t));
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(fired.load(), c.fired);
    }
  }
}

TEST(Debouncer, QuietPeriodRunsFromTheEventsTimeStampNotItsArrival) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> fired{0};
  Debouncer d(300ms, [&] { ++fired; }, clock);
  const auto stamp = clock->now();
  clock->advance(300ms);
  d.poke_at(stamp);  // arrives late: already due
  ASSERT_TRUE(testkit::eventually([&] { return fired.load() == 1; }, 2s));
}

TEST(Debouncer, PokesDuringTheCallbackStartANewBurst) {
  std::atomic<int> fired{0};
  Debouncer* self = nullptr;
  Debouncer d(20ms, [&] {
    if (++fired == 1) self->poke();
  });
  self = &d;
  d.poke();
  ASSERT_TRUE(testkit::eventually([&] { return fired.load() == 2; }, 2s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired.load(), 2);
}

}  // namespace
}  // namespace tw::platform
