// Fire times of a schedule's rule and the preview of a rule being edited.
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "features/scheduler/cron.h"
#include "features/scheduler/scheduler.h"

namespace tw::scheduler {

namespace {

using namespace std::chrono;

// Instants a calendar date can be written for: years 1 to 9999.
constexpr int64_t kMinSeconds = -62'135'596'800;
constexpr int64_t kMaxSeconds = 253'402'300'799;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// now + seconds × 1000, none when either step leaves the 64-bit range.
std::optional<int64_t> after_seconds(int64_t now, int64_t seconds) {
  int64_t ms = 0, at = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms) || __builtin_add_overflow(now, ms, &at)) return std::nullopt;
  return at;
}

}  // namespace

std::optional<int64_t> next_fire_at(std::string_view expr, int64_t after, const date::time_zone* zone) {
  const int64_t secs = floor_div(after, 1000);
  if (secs < kMinSeconds || secs > kMaxSeconds) return std::nullopt;
  if (!zone) zone = local_zone();
  CronPattern pattern;
  try {
    pattern = parse_cron(expr);
  } catch (const CronError&) {
    return std::nullopt;
  }
  const date::sys_seconds instant{seconds(secs)};
  date::local_seconds wall{instant.time_since_epoch()};
  try {
    if (zone) wall += zone->get_info(instant).offset;
    // A wall time that occurs twice is taken at its earlier instant; when that lies before
    // `after` (the clocks went back and that occurrence already passed) the search goes on
    // from it, so a match is used once and never in the past.
    for (date::local_seconds from = wall;;) {
      auto match = next_match(pattern, from);
      if (!match) return std::nullopt;
      auto at = wall_to_instant(zone, *match);
      if (at && at->time_since_epoch().count() > secs) return at->time_since_epoch().count() * 1000;
      from = *match;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> validate_cron(std::string_view expr) {
  try {
    parse_cron(expr);
    return std::nullopt;
  } catch (const CronError& e) {
    return std::string(e.what());
  }
}

std::optional<int64_t> compute_next_fire(const store::ScheduleSpec& spec, int64_t now, const date::time_zone* zone) {
  using namespace store::spec;
  if (auto* a = std::get_if<AfterDuration>(&spec)) return after_seconds(now, std::max<int64_t>(a->seconds, 0));
  if (auto* e = std::get_if<EveryInterval>(&spec)) return after_seconds(now, std::max<int64_t>(e->seconds, 1));
  if (auto* t = std::get_if<AtDatetime>(&spec)) {
    if (t->epoch_ms > now) return t->epoch_ms;
    return std::nullopt;
  }
  return next_fire_at(std::get<Cron>(spec).expr, now, zone);
}

std::optional<std::string> duration_problem(const store::ScheduleSpec& spec, int64_t now) {
  using namespace store::spec;
  std::optional<int64_t> seconds;
  if (auto* a = std::get_if<AfterDuration>(&spec)) seconds = std::max<int64_t>(a->seconds, 0);
  if (auto* e = std::get_if<EveryInterval>(&spec)) seconds = std::max<int64_t>(e->seconds, 1);
  if (seconds && !after_seconds(now, *seconds)) return std::string(kDurationOutOfRange);
  return std::nullopt;
}

SchedulePreview build_schedule_preview(const store::ScheduleSpec& spec, int64_t now, const date::time_zone* zone) {
  SchedulePreview p;
  if (auto* c = std::get_if<store::spec::Cron>(&spec)) {
    if (auto error = validate_cron(c->expr)) {
      p.error = std::move(error);
      return p;
    }
    int64_t from = now;
    for (int i = 0; i < 3; ++i) {
      auto t = next_fire_at(c->expr, from, zone);
      if (!t || *t <= from) break;
      p.upcoming.push_back(*t);
      from = *t;
    }
    if (!p.upcoming.empty()) p.next_fire_at = p.upcoming.front();
    return p;
  }
  if (auto problem = duration_problem(spec, now)) {
    p.error = std::move(problem);
    return p;
  }
  if (auto t = compute_next_fire(spec, now, zone)) {
    p.next_fire_at = *t;
    p.upcoming.push_back(*t);
  } else {
    p.error = std::string(kTimePassed);
  }
  return p;
}

nlohmann::ordered_json preview_to_json(const SchedulePreview& p) {
  nlohmann::ordered_json j;
  j["nextFireAt"] = p.next_fire_at ? nlohmann::ordered_json(*p.next_fire_at) : nlohmann::ordered_json(nullptr);
  j["upcoming"] = p.upcoming;
  j["error"] = p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace tw::scheduler
