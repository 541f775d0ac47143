// Account usage from the agents' own session files: token counts per agent family, local
// day, local hour and model, and the span of every session. Each family's scan reads
// only; every value returned is owned by the caller and nothing is kept between calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace date {
class time_zone;
}
namespace tw::dispatch {
class Dispatcher;
}

namespace tw::usage {

namespace fs = std::filesystem;

// The model name of a record that names none.
inline constexpr std::string_view kUnknownModel = "未知模型";

// ---- The report, as `usage_aggregate` answers it (keys in this order).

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

struct CliUsage {
  std::string cli;  // "claude", "codex", "kimi", "pi"
  FamilyUsage usage;
};

struct UsageReport {
  int64_t generated_at_ms = 0;
  std::vector<CliUsage> clis;
};

nlohmann::ordered_json usage_report_to_json(const UsageReport& report);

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
// `zone` null means machine_zone(), here and in the scans below (tests pass a zone).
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

// ---- The families' scans. None of them fails: what cannot be read is left out. Files
// are read line by line; a line with bytes that are not UTF-8 is read with them replaced,
// and only lines that still do not parse are skipped.

// Claude Code transcripts below ~/.claude/projects (sub-agent transcripts included).
FamilyUsage scan_claude_usage(const fs::path& projects_root, const date::time_zone* zone = nullptr);

struct ClaudeMessageUsage {
  std::string model;
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_read = 0;
  uint64_t cache_creation = 0;
};
// One transcript line (JSON text); counts that are not non-negative integers are 0.
// None when the text is not JSON.
std::optional<ClaudeMessageUsage> claude_message_usage(std::string_view line);

// Codex rollouts below each root; a thread listed in `thread_models` is booked under that
// model. A session's `project` is the rollout's working folder.
using ThreadModels = std::map<std::string, std::string, std::less<>>;
FamilyUsage scan_codex_usage(const std::vector<fs::path>& roots, const ThreadModels& thread_models,
                             const date::time_zone* zone = nullptr);

// Pi session files: <root>/<project>/<session>.jsonl.
FamilyUsage scan_pi_usage(const fs::path& sessions_root, const date::time_zone* zone = nullptr);

// Kimi Code wire logs: <root>/<project>/<session>/agents/<agent>/wire.jsonl.
FamilyUsage scan_kimi_usage(const fs::path& sessions_root, const date::time_zone* zone = nullptr);

// ---- The report.

struct PinnedTask {
  std::optional<std::string> codex_thread_id;
  std::string codex_relay_pinned_model;
};
// Thread id -> pinned model; a later task replaces an earlier one with the same thread.
ThreadModels codex_pinned_models(const std::vector<PinnedTask>& tasks);

struct AccountScanInputs {
  std::optional<fs::path> home;
  fs::path data_dir;
  // The task list for the pinned-model map; a throwing listing gives an empty map.
  std::function<std::vector<PinnedTask>()> list_tasks;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};
// Throws AppError "no home dir" when there is no home folder.
UsageReport scan_account_usage(bool include_pi, const AccountScanInputs& inputs);

// Registers `usage_aggregate`, which runs the scan on the blocking pool.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::usage
