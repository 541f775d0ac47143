// A login state, a login action's outcome and a subscription's usage as the window reads
// them.
#include <cmath>

#include <nlohmann/json.hpp>

#include "features/providers/oauth_login/oauth_login.h"

namespace tw::oauth_login {

using Json = nlohmann::json;

Json oauth_status_to_json(const OAuthStatus& s) {
  return {{"loggedIn", s.logged_in}, {"detail", s.detail ? Json(*s.detail) : Json()}};
}

Json oauth_action_to_json(const OAuthActionResult& r) {
  return {{"ok", r.ok}, {"message", r.message ? Json(*r.message) : Json()}};
}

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

driver::LoginStatusRun login_status_run(bool exit_ok, std::string_view out, std::string_view err) {
  return {exit_ok, out, next_nonempty_line(strip_ansi_codes(err))};
}

}  // namespace tw::oauth_login
