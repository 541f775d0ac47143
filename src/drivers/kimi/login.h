// Kimi Code's subscription login, whose state is its credential files.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/driver/login.h"

namespace tw::kimi {

// <kimi home>/credentials, <kimi home>/oauth and <kimi home>/credentials/oauth, each
// holding kimi-code.json, in that order.
std::vector<std::filesystem::path> kimi_credentials_paths();
std::vector<std::filesystem::path> kimi_credentials_paths_in(const std::filesystem::path& kimi_home);
// Logged in when a candidate holds a non-empty `refresh_token`; the detail is the `sub`
// of its `access_token` payload. Never fails.
driver::LoginStatus kimi_oauth_status();
driver::LoginStatus kimi_oauth_status_in(const std::vector<std::filesystem::path>& candidates);
// The `sub` member of a JSON Web Token's payload, when the token decodes that far.
std::optional<std::string> jwt_subject(std::string_view token);
// Deletes the three candidates; a missing file is fine. Io "删除 Kimi 凭据失败: {}".
driver::LoginOutcome remove_kimi_credentials();

// Logs in through a device code; the state and the logout are the credential files.
std::shared_ptr<const driver::LoginFamily> make_login();

}  // namespace tw::kimi
