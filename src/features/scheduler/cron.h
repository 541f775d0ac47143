// Five-field cron expressions: the parser, the field sets it builds, and the search for
// the next matching minute on a local wall clock. Everything here is a plain value;
// nothing is cached between calls.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

namespace tw::scheduler {

// A refused expression; what() is the whole text the window shows, such as
// "Component error: Step cannot be zero.".
class CronError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CronPattern {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;     // 1..31
  bool last_day = false;    // "L": the month's last day
  std::vector<int> nearest_weekday;  // "15W": the weekday closest to the 15th, within the month
  std::bitset<13> months;   // 1..12
  // Per weekday (0 = Sunday): bit 0 any occurrence, bits 1..5 the n-th, bit 6 the last.
  std::array<uint8_t, 7> weekdays{};
  // Both day fields restricted (not a bare "*"): a day matches when either field does.
  bool dom_restricted = false;
  bool dow_restricted = false;

  bool day_matches(const date::year_month_day& ymd) const;
};

// Throws CronError with the parser's text.
CronPattern parse_cron(std::string_view expr);

// The first wall-clock minute strictly after `after` (a local time in whole seconds or
// finer) that the pattern matches, searched over at most kSearchYears years; none when
// there is no such minute in that span.
inline constexpr int kSearchYears = 28;
std::optional<date::local_seconds> next_match(const CronPattern& p, date::local_seconds after);

// The instant of a local wall time in `zone`: itself when it occurs once, the earlier
// instant when it occurs twice, and the first existing time after a gap of at most an
// hour (none for a longer gap).
std::optional<date::sys_seconds> wall_to_instant(const date::time_zone* zone, date::local_seconds wall);

// The machine's local zone, looked up at each call (TZ first, then the system's), UTC
// when neither is known.
const date::time_zone* local_zone();

}  // namespace tw::scheduler
