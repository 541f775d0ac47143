// The deadlock watchdog: a plain thread that posts a heartbeat to the dispatcher strand
// every second while a command is in flight and, when none has landed for more than
// 8000 ms, writes one report (and, when the stall outlived its command, a text dump of the
// process's threads) to the log folder. With nothing in flight it waits without a timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "dispatch/app.h"
#include "dispatch/inflight.h"

namespace tw::watchdog {

inline constexpr uint64_t kStallThresholdMs = 8000;
inline constexpr uint64_t kPollMs = 1000;

enum class Tri { kNo, kYes, kUnknown };

std::string format_deadlock_report(const std::optional<dispatch::InflightEntry>& entry, uint64_t stall_ms,
                                   uint64_t unix_secs, Tri minimized, Tri foreground);

// folder (or the system's temporary folder) / "deadlock-{unix}.{ext}"
std::filesystem::path deadlock_file_path(const std::optional<std::filesystem::path>& folder,
                                         uint64_t unix_secs, std::string_view ext);

// Writes the report (0600) and returns its path; prints the "[watchdog]" line either way.
std::filesystem::path write_deadlock_report(const std::optional<std::filesystem::path>& folder,
                                            uint64_t unix_secs, const std::string& text);

// A text dump in place of a minidump: threads with their names, states and kernel wait
// channels, and the in-flight registry. 0600.
bool write_dump(const std::filesystem::path& path);

// The decision of one poll, apart from the clock and the files.
class StallDetector {
 public:
  explicit StallDetector(uint64_t threshold_ms = kStallThresholdMs) : threshold_(threshold_ms) {}
  // True exactly once per stall: when the gap first exceeds the threshold.
  bool should_report(uint64_t gap_ms);

 private:
  uint64_t threshold_;
  bool reported_ = false;
};

struct Options {
  std::optional<std::filesystem::path> folder;  // the log folder; none: the temporary folder
  std::chrono::milliseconds poll{kPollMs};
  uint64_t threshold_ms = kStallThresholdMs;
  std::function<uint64_t()> unix_now;  // defaults to the system clock
};

// The running watchdog thread. It posts to the App's strand, so it must be destroyed
// before the App and its io_context: the destructor stops the thread and joins it.
class Watchdog {
 public:
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  struct State;  // shared with the thread

 private:
  friend std::unique_ptr<Watchdog> start_deadlock_watchdog(dispatch::App& app, Options options);
  Watchdog() = default;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Starts the thread, one at a time per process (a call while one runs returns nothing).
// Writes the status file "watchdog-status.log" into the folder.
std::unique_ptr<Watchdog> start_deadlock_watchdog(dispatch::App& app, Options options);

}  // namespace tw::watchdog
