// Reading subscription usage out of what the CLIs print and what the Codex account
// endpoint answers. Pure functions of their inputs and the given current time.
#include <date/tz.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "base/core/core.h"
#include "base/json/limited.h"
#include "features/providers/oauth_login/oauth_login.h"

namespace tw::oauth_login {

using Json = nlohmann::json;

namespace {

constexpr int64_t kSessionSeconds = 18000;
constexpr int64_t kWeekSeconds = 604800;
constexpr int64_t kDayMs = 86'400'000;

std::string_view ltrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::optional<double> parse_number(std::string_view text) {
  std::string t = store::trim_unicode(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

// One JSON value followed only by white space.
std::optional<Json> whole_json(std::string_view text) {
  Json v = tw::json::parse_limited(text, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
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

Json oauth_usage_to_json(const OAuthUsage& u) {
  auto window = [](const UsageWindow& w) {
    Json o = Json::object();
    o["label"] = w.label;
    o["usedPercent"] = std::isfinite(w.used_percent) ? Json(w.used_percent) : Json();
    o["resetsAtMs"] = w.resets_at_ms ? Json(*w.resets_at_ms) : Json();
    o["windowSeconds"] = w.window_seconds ? Json(*w.window_seconds) : Json();
    return o;
  };
  Json weeks = Json::array();
  for (const auto& w : u.week_windows) weeks.push_back(window(w));
  return {{"available", u.available},
          {"official", u.official},
          {"session", u.session ? window(*u.session) : Json()},
          {"weekWindows", weeks}};
}

std::optional<std::string> claude_usage_result_text(std::string_view out) {
  size_t brace = out.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  auto v = whole_json(out.substr(brace));
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("result");
  if (it == v->end() || !it->is_string()) return std::nullopt;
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
  auto value = parse_number(after.substr(0, pct));
  if (!value) return std::nullopt;
  return UsageWindow{label, *value, parse_usage_reset(after.substr(pct + 1), now_ms), kWeekSeconds};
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
      auto value = parse_number(rest.substr(0, pct));
      if (!value) return;
      u.session = UsageWindow{"session", *value, parse_usage_reset(rest.substr(pct + 1), now_ms), kSessionSeconds};
      return;
    }
    if (auto w = parse_usage_week_line(line, now_ms)) u.week_windows.push_back(std::move(*w));
  });
  if (!u.session && u.week_windows.empty()) return {};
  u.available = true;
  u.official = true;
  return u;
}

std::vector<std::string> kimi_assistant_texts(std::string_view out) {
  std::vector<std::string> texts;
  for_each_line(out, [&](std::string_view line, size_t) {
    auto v = whole_json(line);
    if (!v || !v->is_object()) return;
    auto role = v->find("role");
    auto content = v->find("content");
    if (role == v->end() || !role->is_string() || role->get<std::string>() != "assistant") return;
    if (content == v->end() || !content->is_string()) return;
    texts.push_back(content->get<std::string>());
  });
  return texts;
}

OAuthUsage scan_usage_percentages(std::string_view text) {
  std::vector<double> values;
  size_t i = 0;
  while (i < text.size()) {
    auto is_run = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    if (!is_run(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && is_run(text[i])) ++i;
    if (i < text.size() && text[i] == '%') {
      std::string_view run = text.substr(start, i - start);
      bool one_dot = std::count(run.begin(), run.end(), '.') <= 1 && run != ".";
      if (one_dot) {
        if (auto v = parse_number(run)) values.push_back(*v);
      }
    }
  }
  if (values.empty()) return {};
  OAuthUsage u;
  u.available = true;
  if (values.size() == 1) {
    u.session = UsageWindow{"usage", values.front(), std::nullopt, kSessionSeconds};
    return u;
  }
  u.session = UsageWindow{"session", values.front(), std::nullopt, kSessionSeconds};
  u.week_windows.push_back({"all models", values.back(), std::nullopt, kWeekSeconds});
  return u;
}

std::optional<std::pair<std::string, std::string>> read_codex_auth_tokens(const std::filesystem::path& file) {
  std::error_code ec;
  auto text = read_file(file, ec);
  if (!text) return std::nullopt;
  // A repeated key makes the file unreadable; nlohmann would keep the last silently.
  int depth = 0;
  bool dup = false;
  bool too_deep = false;
  std::vector<std::set<std::string>> keys;
  auto cb = [&](int d, Json::parse_event_t ev, Json& parsed) {
    if (ev == Json::parse_event_t::object_start) keys.emplace_back();
    if (ev == Json::parse_event_t::object_end) keys.pop_back();
    if (ev == Json::parse_event_t::key && !keys.empty()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) dup = true;
    }
    // A file nested past the limit is unreadable too; nothing below it is kept.
    if (d > static_cast<int>(tw::json::kOutsideDepth)) too_deep = true;
    return !too_deep;
  };
  (void)depth;
  Json v = Json::parse(*text, cb, false);
  if (v.is_discarded() || dup || too_deep || !v.is_object()) return std::nullopt;
  auto tokens = v.find("tokens");
  if (tokens == v.end() || !tokens->is_object()) return std::nullopt;
  auto access = tokens->find("access_token");
  auto account = tokens->find("account_id");
  if (access == tokens->end() || !access->is_string() || account == tokens->end() || !account->is_string()) {
    return std::nullopt;
  }
  return std::make_pair(access->get<std::string>(), account->get<std::string>());
}

std::optional<UsageWindow> codex_usage_window(const Json& w, int64_t now_ms) {
  if (!w.is_object()) return std::nullopt;
  auto used = w.find("used_percent");
  if (used == w.end() || !used->is_number()) return std::nullopt;
  UsageWindow out{"all models", used->get<double>(), now_ms, std::nullopt};
  auto i64 = [](const Json& v) -> std::optional<int64_t> {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) return static_cast<int64_t>(v.get<uint64_t>());
    return std::nullopt;
  };
  if (auto r = w.find("reset_after_seconds"); r != w.end()) {
    int64_t ms = 0, at = 0;
    if (auto s = i64(*r); s && !__builtin_mul_overflow(*s, int64_t{1000}, &ms) && !__builtin_add_overflow(now_ms, ms, &at)) {
      out.resets_at_ms = at;
    }
  }
  if (auto l = w.find("limit_window_seconds"); l != w.end()) out.window_seconds = i64(*l);
  return out;
}

OAuthUsage parse_codex_rate_limits(const Json& body, int64_t now_ms) {
  if (!body.is_object()) return {};
  auto rl = body.find("rate_limit");
  if (rl == body.end() || !rl->is_object()) return {};
  OAuthUsage u;
  if (auto p = rl->find("primary_window"); p != rl->end()) u.session = codex_usage_window(*p, now_ms);
  if (auto s = rl->find("secondary_window"); s != rl->end()) {
    if (auto w = codex_usage_window(*s, now_ms)) u.week_windows.push_back(std::move(*w));
  }
  if (!u.session && u.week_windows.empty()) return {};
  u.available = true;
  return u;
}

}  // namespace tw::oauth_login
