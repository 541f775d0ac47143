// The day accumulators every family fills, and where a family's sessions folder is.
#include "drivers/driver/usage_records.h"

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

std::filesystem::path sessions_dir(const std::function<std::filesystem::path()>& home_of,
                                   const std::filesystem::path& fallback) {
  try {
    return home_of() / "sessions";
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace tw::usage
