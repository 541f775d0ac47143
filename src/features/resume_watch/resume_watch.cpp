#include "features/resume_watch/resume_watch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"

namespace tw::resume_watch {

namespace asio = boost::asio;

std::optional<int64_t> FreezeDetector::tick(std::chrono::system_clock::time_point now) {
  int64_t gap = 0;
  if (now > previous_) gap = std::chrono::duration_cast<std::chrono::seconds>(now - previous_).count();
  previous_ = now;
  if (gap > kFreezeThresholdSeconds) return gap;
  return std::nullopt;
}

namespace {

void run_restart(const char* what, const std::function<void(state::AppState&)>& restart, state::AppState& st) {
  if (!restart) return;
  try {
    restart(st);
  } catch (const std::exception& e) {
    log_line("[resume]", std::string(what) + " failed: " + e.what());
  }
}

}  // namespace

void on_wake(dispatch::App& app, int64_t gap_seconds) {
  log_line("[resume]", "检测到系统睡醒(冻结约 " + std::to_string(gap_seconds) + "s),立即重连中转与 bot");
  auto st = app.try_state<state::AppState>();
  if (!st) return;
  auto hooks = app.try_state<ResumeWatchHooks>();
  if (!hooks) return;
  // The relay first: the companion device is usually what the user reaches for first.
  run_restart("bridge_restart_relay", hooks->bridge_restart_relay, *st);
  run_restart("start_all_enabled_bound", hooks->start_all_enabled_bound, *st);
}

asio::awaitable<void> resume_watch(dispatch::App& app, WallClock clock, Sleep sleep) {
  FreezeDetector detector(clock());
  for (;;) {
    co_await sleep();
    if (auto gap = detector.tick(clock())) on_wake(app, *gap);
  }
}

void spawn_resume_watch(dispatch::App& app) {
  auto executor = app.io().get_executor();
  Sleep sleep = [executor]() -> asio::awaitable<void> {
    asio::steady_timer timer(executor, kTickInterval);
    co_await timer.async_wait(asio::use_awaitable);
  };
  WallClock clock = [] { return std::chrono::system_clock::now(); };
  asio::co_spawn(executor, resume_watch(app, std::move(clock), std::move(sleep)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log_line("[resume]", std::string("watch ended: ") + ex.what());
    }
  });
}

}  // namespace tw::resume_watch
