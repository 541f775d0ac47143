// The cron dialect of schedules: minute, hour, day of month, month, day of week; names of
// months and weekdays; lists, ranges and steps; "L" and "15W" in the day of month, "5#2"
// and "5#L" in the day of week; the classic rule that two restricted day fields match
// when either does.
#include "features/scheduler/cron.h"

#include <cctype>
#include <cstdlib>
#include <span>

namespace tw::scheduler {

namespace {

using namespace std::chrono;

constexpr std::string_view kSixFields = "Pattern must consist of five fields, seconds are not allowed by configuration.";
constexpr std::string_view kFieldCount =
    "Pattern must consist of five or six fields (minute, hour, day, month, day of week, and optional second).";

[[noreturn]] void component(std::string_view what) { throw CronError("Component error: " + std::string(what)); }

enum class Field { kMinute, kHour, kDay, kMonth, kWeekday };

struct Bounds {
  int lo, hi;
};
Bounds bounds_of(Field f) {
  switch (f) {
    case Field::kMinute: return {0, 59};
    case Field::kHour: return {0, 23};
    case Field::kDay: return {1, 31};
    case Field::kMonth: return {1, 12};
    case Field::kWeekday: return {0, 7};
  }
  return {0, 0};
}

constexpr std::string_view kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::string_view kWeekdayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// One number or name of a field, checked against the field's bounds.
int value_of(std::string_view tok, Field f) {
  if (tok.empty()) component("Invalid number.");
  int v = 0;
  if (std::isalpha(static_cast<unsigned char>(tok[0]))) {
    std::span<const std::string_view> names;
    int first = 0;
    if (f == Field::kMonth) names = kMonthNames, first = 1;
    else if (f == Field::kWeekday) names = kWeekdayNames;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == tok) return first + static_cast<int>(i);
    }
    component("Invalid number.");
  }
  for (char c : tok) {
    if (!std::isdigit(static_cast<unsigned char>(c))) component("Invalid number.");
    v = v * 10 + (c - '0');
    if (v > 1000) component("Number out of bounds.");
  }
  Bounds b = bounds_of(f);
  if (v < b.lo || v > b.hi) component("Number out of bounds.");
  return v;
}

struct Span {
  int from, to, step;
};

// "*", "a", "a-b", each optionally followed by "/step"; "a/step" runs to the field's end.
Span span_of(std::string_view item, Field f) {
  Bounds b = bounds_of(f);
  std::string_view base = item;
  int step = 1;
  bool stepped = false;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    std::string_view s = item.substr(slash + 1);
    if (s.empty() || s.find('/') != std::string_view::npos || base.empty()) component("Invalid step syntax.");
    step = 0;
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c))) component("Invalid number.");
      step = step * 10 + (c - '0');
      if (step > 1000) component("Number out of bounds.");
    }
    if (step == 0) component("Step cannot be zero.");
    stepped = true;
  }
  if (base == "*") return {b.lo, f == Field::kWeekday ? 6 : b.hi, step};
  if (auto dash = base.find('-'); dash != std::string_view::npos) {
    std::string_view a = base.substr(0, dash), z = base.substr(dash + 1);
    if (a.empty() || z.empty() || z.find('-') != std::string_view::npos) component("Invalid range syntax.");
    int from = value_of(a, f), to = value_of(z, f);
    // "fri-sun" runs to the end of the week: Sunday closing a range is day 7.
    if (f == Field::kWeekday && z == "SUN") to = 7;
    if (from > to) component("Invalid range syntax.");
    return {from, to, step};
  }
  int v = value_of(base, f);
  return {v, stepped ? (f == Field::kWeekday ? 6 : b.hi) : v, step};
}

template <size_t N>
void fill(std::bitset<N>& set, const Span& s) {
  for (int v = s.from; v <= s.to; v += s.step) set.set(static_cast<size_t>(v));
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (true) {
    size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

template <size_t N>
void parse_plain(std::bitset<N>& set, std::string_view field, Field f) {
  for (auto item : split(field, ',')) fill(set, span_of(item, f));
}

void parse_days(CronPattern& p, std::string_view field) {
  for (auto item : split(field, ',')) {
    if (item == "L") {
      p.last_day = true;
    } else if (item.size() > 1 && item.back() == 'W') {
      p.nearest_weekday.push_back(value_of(item.substr(0, item.size() - 1), Field::kDay));
    } else {
      fill(p.days, span_of(item, Field::kDay));
    }
  }
}

void parse_weekdays(CronPattern& p, std::string_view field) {
  for (auto item : split(field, ',')) {
    uint8_t mask = 1;
    std::string_view base = item;
    if (auto hash = item.find('#'); hash != std::string_view::npos) {
      base = item.substr(0, hash);
      std::string_view nth = item.substr(hash + 1);
      if (base.find('/') != std::string_view::npos) component("Invalid nth specifier.");
      if (nth == "L") mask = 1 << 6;
      else if (nth.size() == 1 && nth[0] >= '1' && nth[0] <= '5') mask = static_cast<uint8_t>(1 << (nth[0] - '0'));
      else component("Invalid nth specifier.");
    }
    Span s = span_of(base, Field::kWeekday);
    for (int v = s.from; v <= s.to; v += s.step) p.weekdays[static_cast<size_t>(v % 7)] |= mask;
  }
}

unsigned days_in(const date::year_month_day& ymd) {
  return static_cast<unsigned>((ymd.year() / ymd.month() / date::last).day());
}

}  // namespace

CronPattern parse_cron(std::string_view expr) {
  while (!expr.empty() && std::isspace(static_cast<unsigned char>(expr.front()))) expr.remove_prefix(1);
  while (!expr.empty() && std::isspace(static_cast<unsigned char>(expr.back()))) expr.remove_suffix(1);
  if (expr.empty()) throw CronError("CronPattern cannot be an empty string.");
  std::string up;
  for (char c : expr) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || std::isspace(u) || c == '*' || c == '/' || c == ',' || c == '-' || c == '#')) {
      throw CronError("Pattern contains illegal characters: " + std::string(expr));
    }
    up += static_cast<char>(std::toupper(u));
  }
  std::vector<std::string_view> fields;
  std::string_view rest = up;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  }
  if (fields.size() == 6) throw CronError("Invalid pattern: " + std::string(kSixFields));
  if (fields.size() != 5) throw CronError("Invalid pattern: " + std::string(kFieldCount));

  CronPattern p;
  parse_plain(p.minutes, fields[0], Field::kMinute);
  parse_plain(p.hours, fields[1], Field::kHour);
  parse_days(p, fields[2]);
  parse_plain(p.months, fields[3], Field::kMonth);
  parse_weekdays(p, fields[4]);
  p.dom_restricted = fields[2] != "*";
  p.dow_restricted = fields[4] != "*";
  return p;
}

bool CronPattern::day_matches(const date::year_month_day& ymd) const {
  const unsigned d = static_cast<unsigned>(ymd.day());
  const unsigned dim = days_in(ymd);
  const unsigned wd = date::weekday(date::sys_days(ymd)).c_encoding();

  bool dom = days.test(d) || (last_day && d == dim);
  for (int n : nearest_weekday) {
    if (static_cast<unsigned>(n) > dim) continue;
    // The target day itself when it is a weekday, else the nearest weekday that stays in
    // the month (a Saturday the 1st moves to Monday the 3rd, a Sunday the last to Friday).
    const unsigned nwd = (wd + 7 + static_cast<unsigned>(n) % 7 - d % 7) % 7;
    unsigned target = static_cast<unsigned>(n);
    if (nwd == 6) target = n == 1 ? 3 : n - 1;
    else if (nwd == 0) target = static_cast<unsigned>(n) == dim ? n - 2 : n + 1;
    if (target == d) dom = true;
  }
  const uint8_t mask = weekdays[wd];
  const bool dow = (mask & 1) || (mask & (1 << ((d - 1) / 7 + 1))) || ((mask & (1 << 6)) && d + 7 > dim);
  if (dom_restricted && dow_restricted) return dom || dow;
  return dom && dow;
}

std::optional<date::local_seconds> next_match(const CronPattern& p, date::local_seconds after) {
  date::local_seconds t = after + seconds(1);
  // Round up to a whole minute: the seconds of a match are always 0.
  {
    auto m = date::floor<minutes>(t);
    if (m != t) t = m + minutes(1);
  }
  date::local_days day = date::floor<date::days>(t);
  auto tod = date::hh_mm_ss<minutes>(date::floor<minutes>(t) - day);
  int hour = static_cast<int>(tod.hours().count());
  int minute = static_cast<int>(tod.minutes().count());
  const int last_year = static_cast<int>(date::year_month_day(day).year()) + kSearchYears;

  while (true) {
    date::year_month_day ymd(day);
    if (static_cast<int>(ymd.year()) > last_year || static_cast<int>(ymd.year()) > 9999) return std::nullopt;
    if (!p.months.test(static_cast<unsigned>(ymd.month()))) {
      day = date::local_days((ymd.year() / ymd.month() / 1) + date::months(1));
      hour = minute = 0;
      continue;
    }
    if (p.day_matches(ymd)) {
      for (; hour < 24; ++hour, minute = 0) {
        if (!p.hours.test(static_cast<size_t>(hour))) continue;
        for (; minute < 60; ++minute) {
          if (p.minutes.test(static_cast<size_t>(minute))) return day + hours(hour) + minutes(minute);
        }
      }
    }
    day += date::days(1);
    hour = minute = 0;
  }
}

std::optional<date::sys_seconds> wall_to_instant(const date::time_zone* zone, date::local_seconds wall) {
  if (!zone) return date::sys_seconds(wall.time_since_epoch());
  date::local_info info = zone->get_info(wall);
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:
      return date::sys_seconds(wall.time_since_epoch()) - info.first.offset;
    case date::local_info::nonexistent: {
      // The gap ends where the second period begins; its first wall time is that instant
      // in the new offset. Further than an hour of one-second steps counts as no time.
      date::sys_seconds begin = info.second.begin;
      auto first_wall = date::local_seconds((begin + info.second.offset).time_since_epoch());
      if (first_wall - wall > seconds(3600)) return std::nullopt;
      return begin;
    }
  }
  return std::nullopt;
}

const date::time_zone* local_zone() {
  try {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
      std::string_view name(tz);
      if (name.front() == ':') name.remove_prefix(1);
      try {
        return date::locate_zone(name);
      } catch (const std::exception&) {
        // A TZ that names no known zone: the system's zone, as without TZ.
      }
    }
    return date::current_zone();
  } catch (const std::exception&) {
    // No usable zone of the system's: UTC, below.
  }
  try {
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace tw::scheduler
