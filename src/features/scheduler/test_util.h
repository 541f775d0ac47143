// Instants of local wall times in a named zone, for the scheduler's tables.
#pragma once

#include <date/tz.h>

#include <cstdint>
#include <string>

namespace tw::scheduler::testing {

inline const date::time_zone* zone(const char* name) { return date::locate_zone(name); }

// The instant (ms) of a wall time in `zone`; the earlier one when it occurs twice.
inline int64_t at(const date::time_zone* z, int y, unsigned mo, unsigned d, int h, int mi, int s = 0, int ms = 0) {
  using namespace std::chrono;
  auto wall = date::local_days(date::year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s);
  auto sys = z->to_sys(wall, date::choose::earliest);
  return duration_cast<milliseconds>(sys.time_since_epoch()).count() + ms;
}

// "2024-05-06 09:00 +0200" of an instant in `zone`, to read failures at a glance.
inline std::string wall_text(const date::time_zone* z, int64_t ms) {
  using namespace std::chrono;
  auto t = date::make_zoned(z, date::sys_seconds(seconds(ms / 1000)));
  return date::format("%F %R %z", t);
}

}  // namespace tw::scheduler::testing
