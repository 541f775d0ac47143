// The account usage report: every family's reader over its own session files.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "features/usage/usage.h"

namespace tw::usage {

UsageReport scan_account_usage(const std::function<bool(std::string_view flag)>& asked,
                               const AccountScanInputs& in) {
  if (!in.home) throw AppError::internal("no home dir");
  UsageReport report;
  auto since_epoch = in.now().time_since_epoch();
  report.generated_at_ms = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());

  const driver::UsageScanInputs lent{*in.home, in.data_dir, in.list_tasks};
  for (const auto& family : in.families) {
    if (auto flag = family->asked_by_flag(); flag && !(asked && asked(*flag))) continue;
    report.clis.push_back({std::string(family->report_name()), family->scan(lent)});
  }
  return report;
}

nlohmann::ordered_json usage_report_to_json(const UsageReport& report) {
  using J = nlohmann::ordered_json;
  J clis = J::array();
  for (const auto& cli : report.clis) {
    J days = J::array();
    for (const auto& d : cli.usage.days) {
      J models = J::array();
      for (const auto& m : d.models) {
        models.push_back(J{{"model", m.model},
                           {"input", m.input},
                           {"output", m.output},
                           {"cache_read", m.cache_read},
                           {"cache_creation", m.cache_creation}});
      }
      days.push_back(J{{"date", d.date}, {"hour_tokens", d.hour_tokens}, {"models", std::move(models)},
                       {"message_count", d.message_count}});
    }
    J sessions = J::array();
    for (const auto& s : cli.usage.sessions) {
      sessions.push_back(J{{"id", s.id}, {"project", s.project}, {"first_ms", s.first_ms}, {"last_ms", s.last_ms}});
    }
    clis.push_back(J{{"cli", cli.cli}, {"days", std::move(days)}, {"sessions", std::move(sessions)}});
  }
  return J{{"generated_at_ms", report.generated_at_ms}, {"clis", std::move(clis)}};
}

}  // namespace tw::usage
