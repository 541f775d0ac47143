// Local days and hours of session-file times, shared by every family's scan.
#include <date/tz.h>

#include <cstdlib>
#include <cstring>

#include "base/core/core.h"
#include "drivers/driver/usage_records.h"

namespace tw::usage {

namespace {

constexpr int64_t kMsPerDay = 86'400'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms,
// in 64 bits so that every int64 millisecond count stays in range while we check it).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {era * 400 + yoe + (m <= 2), m, d};
}

bool leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
unsigned month_days(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The calendar range a local date can be written in (that of the widest common date
// types, ±262,143 years); instants beyond it have no day.
const int64_t kMinDay = days_from_civil(-262143, 1, 1);
const int64_t kMaxDay = days_from_civil(262142, 12, 31);

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string format_date(const Civil& c) {
  char buf[32];
  // Every dated line of a scan passes here: the common years are written by hand.
  if (c.y >= 0 && c.y <= 9999) {
    const auto y = static_cast<unsigned>(c.y);
    const char text[10] = {static_cast<char>('0' + y / 1000),
                           static_cast<char>('0' + y / 100 % 10),
                           static_cast<char>('0' + y / 10 % 10),
                           static_cast<char>('0' + y % 10),
                           '-',
                           static_cast<char>('0' + c.m / 10),
                           static_cast<char>('0' + c.m % 10),
                           '-',
                           static_cast<char>('0' + c.d / 10),
                           static_cast<char>('0' + c.d % 10)};
    return std::string(text, sizeof text);
  } else {
    std::snprintf(buf, sizeof buf, "%+05lld-%02u-%02u", static_cast<long long>(c.y), c.m, c.d);
  }
  return buf;
}

// Consecutive times of one scan almost always share one zone period, so the last period
// is kept per thread and the zone's table is searched only when a time leaves it.
struct ZonePeriod {
  const date::time_zone* zone = nullptr;
  int64_t begin = 0, end = 0, offset = 0;  // seconds
};
thread_local ZonePeriod t_period;

std::optional<int64_t> utc_offset_seconds(const date::time_zone* zone, int64_t unix_seconds) {
  if (t_period.zone == zone && unix_seconds >= t_period.begin && unix_seconds < t_period.end) {
    return t_period.offset;
  }
  try {
    auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
    t_period = {zone, info.begin.time_since_epoch().count(), info.end.time_since_epoch().count(),
                info.offset.count()};
    return t_period.offset;
  } catch (const std::exception& e) {
    log_line("usage", std::string("zone lookup failed: ") + e.what());
    return std::nullopt;
  }
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Unix milliseconds of an RFC 3339 date-time: date "T" (or "t" or a space) time, an
// optional fraction of any length, then "Z" or an offset ±hh:mm.
std::optional<int64_t> parse_rfc3339_ms(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > month_days(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || sec > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t frac_ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ms += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;  // no offset: not an instant
  int64_t offset_s = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t seconds = days * 86400 + h * 3600 + mi * 60 + sec - offset_s;
  return seconds * 1000 + frac_ms;
}

}  // namespace

const date::time_zone* machine_zone() {
  static const date::time_zone* zone = [] {
    const date::time_zone* z = nullptr;
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
      std::string_view name(tz);
      if (name.front() == ':') name.remove_prefix(1);
      try {
        z = date::locate_zone(name);
      } catch (const std::exception&) {
        z = nullptr;
      }
    }
    if (!z) {
      try {
        z = date::current_zone();
      } catch (const std::exception& e) {
        log_line("usage", std::string("local time zone unknown, using UTC: ") + e.what());
      }
    }
    if (!z) {
      try {
        z = date::locate_zone("UTC");
      } catch (const std::exception&) {
        // No time zone data at all: days are counted in UTC by hand below.
      }
    }
    return z;
  }();
  return zone;
}

std::optional<DayKey> local_day_hour(int64_t ms, const date::time_zone* zone) {
  if (!zone) zone = machine_zone();
  int64_t day = floor_div(ms, kMsPerDay);
  if (day < kMinDay || day > kMaxDay) return std::nullopt;
  int64_t unix_seconds = floor_div(ms, 1000);
  int64_t offset = 0;
  if (zone) {
    auto o = utc_offset_seconds(zone, unix_seconds);
    if (!o) return std::nullopt;
    offset = *o;
  }
  int64_t local = unix_seconds + offset;
  int64_t local_day = floor_div(local, 86400);
  if (local_day < kMinDay || local_day > kMaxDay) return std::nullopt;
  DayKey key;
  key.date = format_date(civil_from_days(local_day));
  key.ms = ms;
  key.hour = static_cast<int>((local - local_day * 86400) / 3600);
  return key;
}

std::optional<DayKey> usage_day_key(std::string_view timestamp, const date::time_zone* zone) {
  auto ms = parse_rfc3339_ms(timestamp);
  if (!ms) return std::nullopt;
  return local_day_hour(*ms, zone);
}

}  // namespace tw::usage
