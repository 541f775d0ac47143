// Reading Claude Code's `/usage` text: pure functions of their input and the given
// current time, and the query that runs the CLI for it.
#include "drivers/claude/subscription_usage.h"

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/limited.h"
#include "drivers/driver/subscription_usage.h"
#include "store/providers.h"

namespace tw::claude {

using Json = nlohmann::json;

namespace {

constexpr int64_t kDayMs = 86'400'000;

std::string_view ltrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::optional<unsigned> month_of(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  static constexpr std::string_view kFull[] = {"january", "february", "march",     "april",   "may",      "june",
                                               "july",    "august",   "september", "october", "november", "december"};
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (unsigned i = 0; i < 12; ++i) {
    if (lower == kMonths[i] || lower == kFull[i]) return i + 1;
  }
  return std::nullopt;
}

std::optional<int> small_int(std::string_view s, size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

const date::time_zone* find_zone(std::string_view name) {
  try {
    return date::locate_zone(std::string(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::optional<std::string> claude_usage_result_text(std::string_view out) {
  size_t brace = out.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  Json v = tw::json::parse_limited(out.substr(brace), false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto it = v.find("result");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> usage_reset_time_ms(std::string_view date_text, std::string_view time_text,
                                           std::string_view zone_name, int year) {
  // "%b %d": month name, day of month.
  std::string d = store::trim_unicode(date_text);
  size_t sp = d.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  auto month = month_of(d.substr(0, sp));
  auto day = small_int(store::trim_unicode(d.substr(sp + 1)), 2);
  if (!month || !day) return std::nullopt;
  date::year_month_day ymd{date::year{year}, date::month{*month}, date::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok()) return std::nullopt;

  // "%I:%M%p", with ":00" put in when the minutes are left out (9am).
  std::string t(time_text);
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (t.find(':') == std::string::npos) {
    if (t.size() < 2) return std::nullopt;
    t.insert(t.size() - 2, ":00");
  }
  if (t.size() < 2) return std::nullopt;
  std::string ampm = t.substr(t.size() - 2);
  if (ampm != "AM" && ampm != "PM") return std::nullopt;
  std::string_view hm = std::string_view(t).substr(0, t.size() - 2);
  size_t colon = hm.find(':');
  auto hour = small_int(hm.substr(0, colon), 2);
  auto minute = small_int(hm.substr(colon + 1), 2);
  if (!hour || !minute || *hour < 1 || *hour > 12 || *minute > 59 || hm.size() - colon - 1 != 2) return std::nullopt;
  int h24 = (*hour % 12) + (ampm == "PM" ? 12 : 0);

  const date::time_zone* zone = find_zone(zone_name);
  if (!zone) return std::nullopt;
  date::local_seconds local =
      date::local_days{ymd} + std::chrono::hours{h24} + std::chrono::minutes{*minute};
  date::local_info info = zone->get_info(local);
  if (info.result != date::local_info::unique) return std::nullopt;
  auto sys = zone->to_sys(local);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

std::optional<int64_t> parse_usage_reset(std::string_view text, int64_t now_ms) {
  size_t at = text.find("resets");
  if (at == std::string_view::npos) return std::nullopt;
  std::string rest = store::trim_unicode(text.substr(at + 6));
  if (rest.empty() || rest.back() != ')') return std::nullopt;
  size_t open = rest.rfind('(');
  if (open == std::string::npos) return std::nullopt;
  std::string zone_name = store::trim_unicode(std::string_view(rest).substr(open + 1, rest.size() - open - 2));
  const date::time_zone* zone = find_zone(zone_name);
  if (!zone) return std::nullopt;
  std::string when = store::trim_unicode(std::string_view(rest).substr(0, open));
  size_t comma = when.find(',');
  if (comma == std::string::npos) return std::nullopt;
  std::string date_text = store::trim_unicode(std::string_view(when).substr(0, comma));
  std::string time_text = store::trim_unicode(std::string_view(when).substr(comma + 1));

  date::sys_time<std::chrono::milliseconds> now{std::chrono::milliseconds{now_ms}};
  auto local_now = zone->to_local(now);
  int year = static_cast<int>(date::year_month_day{date::floor<date::days>(local_now)}.year());
  auto first = usage_reset_time_ms(date_text, time_text, zone_name, year);
  if (!first) return std::nullopt;
  if (*first >= now_ms - kDayMs) return first;
  auto next = usage_reset_time_ms(date_text, time_text, zone_name, year + 1);
  return next ? next : first;
}

std::optional<UsageWindow> parse_usage_week_line(std::string_view raw, int64_t now_ms) {
  std::string_view line = ltrim(raw);
  constexpr std::string_view kPrefix = "Current week (";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size());
  size_t close = rest.find("):");
  if (close == std::string_view::npos) return std::nullopt;
  std::string label = store::trim_unicode(rest.substr(0, close));
  std::string_view after = rest.substr(close + 2);
  size_t pct = after.find('%');
  if (pct == std::string_view::npos) return std::nullopt;
  auto value = driver::usage_number(after.substr(0, pct));
  if (!value) return std::nullopt;
  return UsageWindow{label, *value, parse_usage_reset(after.substr(pct + 1), now_ms), driver::kUsageWeekSeconds};
}

OAuthUsage parse_claude_usage_text(std::string_view text, int64_t now_ms) {
  OAuthUsage u;
  bool session_seen = false;
  for_each_line(text, [&](std::string_view raw, size_t) {
    std::string_view line = ltrim(raw);
    constexpr std::string_view kSession = "Current session:";
    if (line.starts_with(kSession)) {
      if (session_seen) return;
      session_seen = true;
      std::string_view rest = line.substr(kSession.size());
      size_t pct = rest.find('%');
      if (pct == std::string_view::npos) return;
      auto value = driver::usage_number(rest.substr(0, pct));
      if (!value) return;
      u.session = UsageWindow{"session", *value, parse_usage_reset(rest.substr(pct + 1), now_ms), driver::kUsageSessionSeconds};
      return;
    }
    if (auto w = parse_usage_week_line(line, now_ms)) u.week_windows.push_back(std::move(*w));
  });
  if (!u.session && u.week_windows.empty()) return {};
  u.available = true;
  u.official = true;
  return u;
}

boost::asio::awaitable<OAuthUsage> claude_usage(driver::UsageQuery query) {
  std::string args;
  try {
    auto c = query.db->lock();
    args = store::load_model_provider(*c, query.provider_id).oauth_usage_args;
  } catch (const AppError&) {
    co_return OAuthUsage{};
  }
  if (store::trim_unicode(args).empty()) co_return OAuthUsage{};
  auto out = co_await query.run_cli(args);
  auto text = out ? claude_usage_result_text(*out) : std::nullopt;
  co_return text ? parse_claude_usage_text(*text, driver::usage_clock_ms()) : OAuthUsage{};
}

}  // namespace tw::claude
