// Account usage from the agents' own session files: token counts per agent family, local
// day, local hour and model, and the span of every session. Each family's driver reads its
// own records (drivers/driver/usage_records.h); the report puts them together, in the
// registry's family order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/driver/usage_records.h"
#include "store/tasks.h"

namespace tw::dispatch {
class Dispatcher;
}

namespace tw::usage {

namespace fs = std::filesystem;

// ---- The report, as `usage_aggregate` answers it (keys in this order).

struct CliUsage {
  std::string cli;  // the family's report name
  FamilyUsage usage;
};

struct UsageReport {
  int64_t generated_at_ms = 0;
  std::vector<CliUsage> clis;
};

nlohmann::ordered_json usage_report_to_json(const UsageReport& report);

struct AccountScanInputs {
  std::optional<fs::path> home;
  fs::path data_dir;
  // The store's tasks, lent to the families' scans; a throwing listing is the scan's to
  // go without.
  std::function<std::vector<store::Task>()> list_tasks;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // The families' readers, in the report's order.
  std::vector<std::shared_ptr<const driver::UsageRecords>> families;
};
// Every family of `inputs.families`, but one that a flag asks for only when `asked`
// says the call set that flag. Throws AppError "no home dir" when there is no home folder.
UsageReport scan_account_usage(const std::function<bool(std::string_view flag)>& asked,
                               const AccountScanInputs& inputs);

// Registers `usage_aggregate`, which runs the scan on the blocking pool.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::usage
