// Claude Code's subscription usage: `/usage` in print mode, read from its labelled lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drivers/driver/subscription_usage.h"

namespace tw::claude {

using driver::OAuthUsage;
using driver::UsageWindow;

// Claude Code's `/usage` in print mode: the `result` text of the one JSON object that
// runs from the first "{" to the end.
std::optional<std::string> claude_usage_result_text(std::string_view out);
// The labelled "Current session:" and "Current week (…):" lines.
OAuthUsage parse_claude_usage_text(std::string_view text, int64_t now_ms);
std::optional<UsageWindow> parse_usage_week_line(std::string_view line, int64_t now_ms);
// "… resets Dec 20, 9am (America/New_York)": the next such instant no more than a day in
// the past; none for unknown zones and for local times that are skipped or repeated.
std::optional<int64_t> parse_usage_reset(std::string_view text, int64_t now_ms);
std::optional<int64_t> usage_reset_time_ms(std::string_view date, std::string_view time, std::string_view zone,
                                           int year);

// The query: the row's usage argument text run through the CLI; a row that cannot be read
// or an empty text asks nothing.
boost::asio::awaitable<OAuthUsage> claude_usage(driver::UsageQuery query);

}  // namespace tw::claude
