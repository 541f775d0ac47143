#include "features/resume_watch/resume_watch.h"
#include "support/capture_stderr.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/core/events.h"
#include "dispatch/app.h"
#include "dispatch/state.h"

namespace tw::resume_watch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

struct NullSink : EventSink {
  void emit(std::string_view, nlohmann::json) override {}
};

struct EndOfScript : std::exception {};

// Runs the watch with a wall clock that each "sleep" moves by the next gap of `gaps`;
// answers the restarts in the order they were called.
class WatchRun {
 public:
  explicit WatchRun(bool manage_state = true) {
    if (manage_state) app_.manage(std::make_shared<state::AppState>());
    auto hooks = std::make_shared<ResumeWatchHooks>();
    hooks->bridge_restart_relay = [this](state::AppState&) { calls_.push_back("relay"); };
    hooks->start_all_enabled_bound = [this](state::AppState&) { calls_.push_back("bots"); };
    app_.manage(hooks);
  }

  std::vector<std::string> run(std::vector<Clock::duration> gaps) {
    now_ = Clock::time_point(std::chrono::hours(24 * 365 * 50));
    size_t next = 0;
    WallClock clock = [this] { return now_; };
    Sleep sleep = [this, gaps, &next]() -> asio::awaitable<void> {
      if (next == gaps.size()) throw EndOfScript();
      now_ += gaps[next++];
      co_return;
    };
    bool ended = false;
    asio::co_spawn(io_, resume_watch(app_, clock, sleep), [&](std::exception_ptr e) {
      try {
        if (e) std::rethrow_exception(e);
      } catch (const EndOfScript&) {
        ended = true;
      }
    });
    ::tw::testing::capture_stderr();
    io_.run();
    log_ = ::tw::testing::captured_stderr();
    EXPECT_TRUE(ended);
    return calls_;
  }
  const std::string& log() const { return log_; }

 private:
  asio::io_context io_;
  NullSink sink_;
  dispatch::App app_{io_, sink_};
  Clock::time_point now_;
  std::vector<std::string> calls_;
  std::string log_;
};

TEST(ResumeWatch, RestartsRelayThenBotsAfterAFreeze) {
  struct Case {
    std::string name;
    std::vector<Clock::duration> gaps;
    std::vector<std::string> want;
    std::string log;
  };
  std::vector<Case> cases = {
      {"normal ticks", {5s, 6s, 5s, 5500ms}, {}, ""},
      {"a 30 s gap is no wake-up", {5s, 30s, 5s}, {}, ""},
      {"exactly 35 s is no wake-up", {35s, 35900ms}, {}, ""},
      {"36 s is", {5s, 36s}, {"relay", "bots"}, "[resume] 检测到系统睡醒(冻结约 36s),立即重连中转与 bot\n"},
      {"a 40 s sleep restarts once", {5s, 40s, 5s, 5s}, {"relay", "bots"},
       "[resume] 检测到系统睡醒(冻结约 40s),立即重连中转与 bot\n"},
      {"two sleeps restart twice", {40s, 5s, 3min}, {"relay", "bots", "relay", "bots"}, ""},
      {"clock set back an hour", {5s, -1h, 5s}, {}, ""},
      {"clock set forward a minute", {5s, 1min, 5s}, {"relay", "bots"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchRun run;
    EXPECT_EQ(run.run(c.gaps), c.want);
    if (!c.log.empty()) { EXPECT_EQ(run.log(), c.log); }
    if (c.want.empty()) { EXPECT_EQ(run.log(), ""); }
  }
}

TEST(ResumeWatch, WithoutAppStateOnlyLogs) {
  WatchRun run(/*manage_state=*/false);
  EXPECT_TRUE(run.run({40s}).empty());
  EXPECT_NE(run.log().find("冻结约 40s"), std::string::npos);
}

TEST(ResumeWatch, FailingRelayRestartStillRestartsBots) {
  asio::io_context io;
  NullSink sink;
  dispatch::App app(io, sink);
  app.manage(std::make_shared<state::AppState>());
  std::vector<std::string> calls;
  auto hooks = std::make_shared<ResumeWatchHooks>();
  hooks->bridge_restart_relay = [&](state::AppState&) {
    calls.push_back("relay");
    throw std::runtime_error("relay down");
  };
  hooks->start_all_enabled_bound = [&](state::AppState&) { calls.push_back("bots"); };
  app.manage(hooks);
  ::tw::testing::capture_stderr();
  on_wake(app, 50);
  std::string log = ::tw::testing::captured_stderr();
  EXPECT_EQ(calls, (std::vector<std::string>{"relay", "bots"}));
  EXPECT_NE(log.find("[resume] bridge_restart_relay failed: relay down"), std::string::npos);
}

TEST(FreezeDetector, ComparesWithTheLastTick) {
  Clock::time_point t0(std::chrono::hours(1000));
  FreezeDetector d(t0);
  EXPECT_EQ(d.tick(t0 + 36s), 36);
  EXPECT_EQ(d.tick(t0 + 41s), std::nullopt);  // measured from the trigger, not from start
  EXPECT_EQ(d.tick(t0 + 36s), std::nullopt);  // backwards
  EXPECT_EQ(d.tick(t0 + 72s), 36);            // the backwards tick became the reference
}

}  // namespace
}  // namespace tw::resume_watch
