// The in-flight registry: the commands whose bodies are running now, newest last, which
// the watchdog reads when the main strand stops answering.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tw::dispatch {

struct InflightEntry {
  std::string_view name;  // points into the static command table
  uint64_t entered_ms;
};

// Milliseconds since the watchdog's base instant, 0 before it is set.
uint64_t monotonic_ms();
void set_monotonic_base();

void command_inflight_enter(std::string_view name);
// Removes the newest entry, whichever command added it.
void command_inflight_leave();
std::optional<InflightEntry> inflight_last();
std::vector<InflightEntry> inflight_snapshot();
// Marks the registry broken, as when a thread unwound while holding its lock: from then on
// enter and leave change nothing. Exposed so the behaviour can be tested.
void inflight_mark_broken_for_test();
void inflight_reset_for_test();

class InflightGuard {
 public:
  explicit InflightGuard(std::string_view name) { command_inflight_enter(name); }
  ~InflightGuard() { command_inflight_leave(); }
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
};

}  // namespace tw::dispatch
