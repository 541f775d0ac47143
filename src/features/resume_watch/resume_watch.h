// The wake-from-sleep watch: one background task for the life of the program that
// notices a frozen wall clock (the machine slept) and at once restarts the remote
// bridge's relay connection and then the bots' connections, instead of waiting for
// their own time-outs to find the dead sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tw::dispatch {
class App;
}
namespace tw::state {
struct AppState;
}

namespace tw::resume_watch {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::chrono::seconds kTickInterval{5};
// A gap above this many whole seconds between two ticks is a wake-up.
inline constexpr int64_t kFreezeThresholdSeconds = 35;

// The restarts a wake-up triggers; register with app.manage() once the remote bridge and
// the bots exist. Empty slots are skipped.
struct ResumeWatchHooks {
  std::function<void(state::AppState&)> bridge_restart_relay;
  std::function<void(state::AppState&)> start_all_enabled_bound;
};

// The watch's only state: the previous tick, on the wall clock.
class FreezeDetector {
 public:
  explicit FreezeDetector(std::chrono::system_clock::time_point start) : previous_(start) {}
  // The gap in whole seconds when it marks a wake-up, else none. A clock that went
  // backwards counts as no gap. The tick always becomes the previous one.
  std::optional<int64_t> tick(std::chrono::system_clock::time_point now);

 private:
  std::chrono::system_clock::time_point previous_;
};

// Logs the wake-up and, when AppState is managed, calls the relay restart and then the
// bot restart. A restart that throws is logged; the other still runs.
void on_wake(dispatch::App& app, int64_t gap_seconds);

// Waits one tick interval. Replaceable so tests can drive the watch without waiting.
using Sleep = std::function<boost::asio::awaitable<void>()>;

// The task body; never ends by itself (it ends when `sleep` throws or the runtime stops).
// *app must outlive it.
boost::asio::awaitable<void> resume_watch(dispatch::App& app, WallClock clock, Sleep sleep);

// Spawns the watch on the app's runtime with the system clock and a 5-second timer.
// Called once by set-up.
void spawn_resume_watch(dispatch::App& app);

}  // namespace tw::resume_watch
