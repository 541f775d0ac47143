// A subscription's usage windows as a family's login reads them: what the usage command
// asks of a family, and what it hands the family for the query (the provider's row, the
// family's CLI under the usage limit, the limit of an account endpoint's exchange).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/asio_fwd.h"
#include "store/connection.h"

namespace tw::driver {

struct UsageWindow {
  std::string label;
  double used_percent = 0;
  std::optional<int64_t> resets_at_ms;
  std::optional<int64_t> window_seconds;
  bool operator==(const UsageWindow&) const = default;
};

// `available` false with nothing else is the answer for every failed query.
struct OAuthUsage {
  bool available = false;
  bool official = false;
  std::optional<UsageWindow> session;
  std::vector<UsageWindow> week_windows;
  bool operator==(const OAuthUsage&) const = default;
};

// The lengths of the two windows a subscription counts in.
inline constexpr int64_t kUsageSessionSeconds = 18000;
inline constexpr int64_t kUsageWeekSeconds = 604800;

// The whole trimmed text as a number; none when anything else is left.
std::optional<double> usage_number(std::string_view text);

// The current time, in milliseconds since the epoch, that reset times count from.
int64_t usage_clock_ms();

// What the usage command hands a family for one query.
struct UsageQuery {
  std::string provider_id;
  store::StoreHandle* db = nullptr;
  // The whole exchange with an account endpoint, body included.
  std::chrono::milliseconds exchange_limit{0};
  // Runs the family's CLI with the argument text under the usage limit: its standard
  // output when it exits 0 in time, else none (a command that cannot start is logged).
  std::function<Awaitable<std::optional<std::string>>(std::string args)> run_cli;
};

}  // namespace tw::driver
