// Usage records: where a family keeps the token counts of its sessions and how to read
// them, for the account usage report. The records and the local days every family buckets
// by are defined here, so that all families are counted alike; each family's driver hands
// out its reader. A reader only reads: every value returned is owned by the caller and
// nothing is kept between calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/tasks.h"

namespace date {
class time_zone;
}

namespace tw::usage {

// The model name of a record that names none.
inline constexpr std::string_view kUnknownModel = "未知模型";

struct ModelUsage {
  std::string model;
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_read = 0;
  uint64_t cache_creation = 0;
  bool operator==(const ModelUsage&) const = default;
};

struct DayUsage {
  std::string date;  // local "%Y-%m-%d"
  std::array<uint64_t, 24> hour_tokens{};  // input + output per local hour
  std::vector<ModelUsage> models;          // ascending byte order of `model`
  uint32_t message_count = 0;
  bool operator==(const DayUsage&) const = default;
};

struct SessionUsage {
  std::string id;
  std::string project;
  int64_t first_ms = 0;
  int64_t last_ms = 0;
  bool operator==(const SessionUsage&) const = default;
};

struct FamilyUsage {
  std::vector<DayUsage> days;          // ascending `date`
  std::vector<SessionUsage> sessions;  // in the order the scan met them
};

// ---- Local days. Every family buckets by these, so that all agree on what "a day" is.

struct DayKey {
  std::string date;  // local "%Y-%m-%d"
  int64_t ms = 0;    // the instant, Unix milliseconds (sub-millisecond part dropped)
  int hour = 0;      // local hour 0..23
};

// The machine's zone: TZ when it names a zone of the system database, else the zone of
// /etc/localtime, else UTC.
const date::time_zone* machine_zone();

// An RFC 3339 date-time with offset ("2025-03-01T23:30:00.5-08:00"); none for anything
// else (no offset, a bare date, fields out of range).
// `zone` null means machine_zone(), here and in the families' scans (tests pass a zone).
std::optional<DayKey> usage_day_key(std::string_view timestamp, const date::time_zone* zone = nullptr);
// Unix milliseconds split into local day and hour; none outside the calendar's range.
std::optional<DayKey> local_day_hour(int64_t ms, const date::time_zone* zone = nullptr);

// The per-day accumulators one family's scan fills.
class DayBuckets {
 public:
  struct Bucket {
    std::array<uint64_t, 24> hours{};
    std::map<std::string, std::array<uint64_t, 4>, std::less<>> models;  // in, out, cache read, cache creation
    uint32_t messages = 0;
  };

  Bucket& day(std::string_view date);
  void add_message(std::string_view date) { ++day(date).messages; }
  // Adds input + output to the key's hour and the four counts to the model's entry,
  // creating the entry even when all four are zero.
  void add_tokens(const DayKey& key, std::string_view model, uint64_t input, uint64_t output,
                  uint64_t cache_read, uint64_t cache_creation);
  std::vector<DayUsage> days() const;

 private:
  std::map<std::string, Bucket, std::less<>> days_;
};

// The agent home `home_of` names joined with "sessions", or `fallback` when the lookup
// fails.
std::filesystem::path sessions_dir(const std::function<std::filesystem::path()>& home_of,
                                   const std::filesystem::path& fallback);

}  // namespace tw::usage

namespace tw::driver {

// What one report lends every family's scan.
struct UsageScanInputs {
  std::filesystem::path home;
  std::filesystem::path data_dir;
  // The store's tasks, for a family that books a session by its task's settings; it may
  // be empty, and it may throw (the scan then goes without).
  std::function<std::vector<store::Task>()> list_tasks;
};

class UsageRecords {
 public:
  virtual ~UsageRecords() = default;
  // The family's `cli` in the report ("claude").
  virtual std::string_view report_name() const = 0;
  // The command's flag that asks for this family; none when it is always reported.
  virtual std::optional<std::string_view> asked_by_flag() const { return std::nullopt; }
  // The family's sessions on this machine. Never fails: what cannot be read is left out.
  // Files are read line by line; a line with bytes that are not UTF-8 is read with them
  // replaced, and only lines that still do not parse are skipped.
  virtual usage::FamilyUsage scan(const UsageScanInputs& in) const = 0;
};

// A reader of the report name, the flag that asks for the family (none: always reported)
// and the family's scan.
std::shared_ptr<const UsageRecords> make_usage_records(std::string_view report_name,
                                                       std::optional<std::string_view> asked_by_flag,
                                                       std::function<usage::FamilyUsage(const UsageScanInputs&)> scan);

}  // namespace tw::driver
