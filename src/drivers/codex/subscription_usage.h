// Codex's subscription usage: the account's rate-limit windows from its usage endpoint,
// asked only when the provider row's experimental switch is on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "drivers/driver/subscription_usage.h"

namespace tw::codex {

using driver::OAuthUsage;
using driver::UsageWindow;

// The setting that holds the origin of the Codex account usage endpoint (scheme and host;
// the path is fixed). Unset: the Codex service's own origin.
inline constexpr std::string_view kCodexUsageBaseUrlSetting = "codex_usage_base_url";

// `tokens.access_token` and `tokens.account_id` of Codex's auth.json.
std::optional<std::pair<std::string, std::string>> read_codex_auth_tokens(const std::filesystem::path& file);
OAuthUsage parse_codex_rate_limits(const nlohmann::json& body, int64_t now_ms);
std::optional<UsageWindow> codex_usage_window(const nlohmann::json& window, int64_t now_ms);

// The query: with the row's switch on and a login in auth.json, one request to the
// endpoint through the row's proxy.
boost::asio::awaitable<OAuthUsage> codex_usage(driver::UsageQuery query);

}  // namespace tw::codex
