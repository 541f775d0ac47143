// A login state and a login action's outcome as the window reads them.

#include "features/providers/oauth_login/oauth_login.h"

namespace tw::oauth_login {

using Json = nlohmann::json;

Json oauth_status_to_json(const OAuthStatus& s) {
  return {{"loggedIn", s.logged_in}, {"detail", s.detail ? Json(*s.detail) : Json()}};
}

Json oauth_action_to_json(const OAuthActionResult& r) {
  return {{"ok", r.ok}, {"message", r.message ? Json(*r.message) : Json()}};
}

driver::LoginStatusRun login_status_run(bool exit_ok, std::string_view out, std::string_view err) {
  return {exit_ok, out, next_nonempty_line(strip_ansi_codes(err))};
}

}  // namespace tw::oauth_login
