// The subscription logins of Claude Code and Qoder: both print their state as one JSON
// object, under a member of their own.
#pragma once

#include <memory>
#include <string_view>

#include "drivers/driver/login.h"

namespace tw::claude {

// The JSON object of a status command's output: `loggedIn` / `logged_in` must be a JSON
// boolean; `email` (a text) is the detail. Anything after the object means not logged in.
driver::LoginStatus claude_status_from_output(std::string_view out);
driver::LoginStatus qoder_status_from_output(std::string_view out);

std::shared_ptr<const driver::LoginFamily> make_claude_login();
// Qoder logs in through a device code.
std::shared_ptr<const driver::LoginFamily> make_qoder_login();

}  // namespace tw::claude
