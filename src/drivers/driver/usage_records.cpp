// The day accumulators every family fills, where a family's sessions folder is, and the
// readers the families hand out.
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

namespace tw::driver {

namespace {

class ScanRecords final : public UsageRecords {
 public:
  ScanRecords(std::string_view name, std::optional<std::string_view> flag,
              std::function<usage::FamilyUsage(const UsageScanInputs&)> scan)
      : name_(name), flag_(flag ? std::optional<std::string>(*flag) : std::nullopt), scan_(std::move(scan)) {}
  std::string_view report_name() const override { return name_; }
  std::optional<std::string_view> asked_by_flag() const override {
    return flag_ ? std::optional<std::string_view>(*flag_) : std::nullopt;
  }
  usage::FamilyUsage scan(const UsageScanInputs& in) const override { return scan_(in); }

 private:
  std::string name_;
  std::optional<std::string> flag_;
  std::function<usage::FamilyUsage(const UsageScanInputs&)> scan_;
};

}  // namespace

std::shared_ptr<const UsageRecords> make_usage_records(std::string_view report_name,
                                                       std::optional<std::string_view> asked_by_flag,
                                                       std::function<usage::FamilyUsage(const UsageScanInputs&)> scan) {
  return std::make_shared<const ScanRecords>(report_name, asked_by_flag, std::move(scan));
}

}  // namespace tw::driver
