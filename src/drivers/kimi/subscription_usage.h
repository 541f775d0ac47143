// Kimi Code's subscription usage: `/usage` in print mode with stream-JSON output, whose
// assistant text carries the percentages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/core/asio_fwd.h"
#include "drivers/driver/subscription_usage.h"

namespace tw::kimi {

using driver::OAuthUsage;
using driver::UsageWindow;

// Kimi Code's stream-JSON lines: the text contents of its assistant messages.
std::vector<std::string> kimi_assistant_texts(std::string_view out);
// Every "<digits and dots>%": the first is the session, the last the week.
OAuthUsage scan_usage_percentages(std::string_view text);

// The query: the CLI run with the fixed `/usage` arguments.
Awaitable<OAuthUsage> kimi_usage(driver::UsageQuery query);

}  // namespace tw::kimi
