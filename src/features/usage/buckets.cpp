// The day accumulators every family fills, and the report's JSON form.
#include "features/usage/usage.h"

namespace tw::usage {

DayBuckets::Bucket& DayBuckets::day(std::string_view date) {
  auto it = days_.find(date);
  if (it == days_.end()) it = days_.emplace(std::string(date), Bucket{}).first;
  return it->second;
}

void DayBuckets::add_tokens(const DayKey& key, std::string_view model, uint64_t input, uint64_t output,
                            uint64_t cache_read, uint64_t cache_creation) {
  Bucket& b = day(key.date);
  b.hours[static_cast<size_t>(key.hour)] += input + output;
  auto it = b.models.find(model);
  if (it == b.models.end()) it = b.models.emplace(std::string(model), std::array<uint64_t, 4>{}).first;
  it->second[0] += input;
  it->second[1] += output;
  it->second[2] += cache_read;
  it->second[3] += cache_creation;
}

std::vector<DayUsage> DayBuckets::days() const {
  std::vector<DayUsage> out;
  out.reserve(days_.size());
  for (const auto& [date, b] : days_) {
    DayUsage d;
    d.date = date;
    d.hour_tokens = b.hours;
    d.message_count = b.messages;
    for (const auto& [model, c] : b.models) d.models.push_back({model, c[0], c[1], c[2], c[3]});
    out.push_back(std::move(d));
  }
  return out;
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
