#include "drivers/claude/usage_records.h"

#include <unordered_set>

#include "base/core/core.h"
#include "drivers/claude/agent.h"
#include "drivers/driver/usage_lines.h"

namespace tw::claude {

namespace {

namespace fs = std::filesystem;
// The records and the day keys every family's scan fills.
using namespace usage;
using detail::El;

struct ClaudeScan {
  const date::time_zone* zone;
  DayBuckets buckets;
  std::vector<SessionUsage> sessions;
  // Claude Code repeats an assistant message on several lines (one per content block) and
  // copies lines into resumed and sub-agent transcripts: each id counts once per scan.
  std::unordered_set<std::string> message_ids;
  std::unordered_set<std::string> prompt_ids;
  detail::LineParser parser;
  detail::FileLines lines;
};

ClaudeMessageUsage message_usage(El line) {
  ClaudeMessageUsage u;
  auto message = detail::field(line, "message");
  auto model = message ? detail::str_field(*message, "model") : std::nullopt;
  u.model = model && !model->empty() ? std::string(*model) : std::string(kUnknownModel);
  if (!message) return u;
  auto usage = detail::field(*message, "usage");
  if (!usage) return u;
  u.input = detail::count_field(*usage, "input_tokens");
  u.output = detail::count_field(*usage, "output_tokens");
  u.cache_read = detail::count_field(*usage, "cache_read_input_tokens");
  u.cache_creation = detail::count_field(*usage, "cache_creation_input_tokens");
  return u;
}

// True when the assistant line's message id was met before in this scan (and records it).
bool seen_before(ClaudeScan& scan, El line) {
  auto message = detail::field(line, "message");
  auto id = message ? detail::str_field(*message, "id") : std::nullopt;
  if (!id) return false;
  return !scan.message_ids.emplace(*id).second;
}

void read_session(ClaudeScan& scan, const fs::path& file, std::string_view session_id, const std::string& project) {
  std::optional<int64_t> first, last;
  scan.lines.each_line(file, [&](std::string_view text) {
    auto line = scan.parser.parse(text);
    if (!line) return;
    if (detail::true_field(*line, "isMeta")) return;
    if (auto origin = detail::field(*line, "origin")) {
      if (detail::str_field(*origin, "kind") == "task-notification") return;
    }
    std::optional<DayKey> key;
    if (auto ts = detail::str_field(*line, "timestamp")) key = usage_day_key(*ts, scan.zone);
    if (key) {
      first = first ? std::min(*first, key->ms) : key->ms;
      last = last ? std::max(*last, key->ms) : key->ms;
    }
    auto type = detail::str_field(*line, "type");
    if (type == "user") {
      auto prompt = detail::str_field(*line, "promptId");
      if (prompt && key && scan.prompt_ids.emplace(*prompt).second)
        scan.buckets.add_message(key->date);
      return;
    }
    if (type != "assistant" || !key) return;
    if (seen_before(scan, *line)) return;
    scan.buckets.add_message(key->date);
    ClaudeMessageUsage u = message_usage(*line);
    scan.buckets.add_tokens(*key, u.model, u.input, u.output, u.cache_read, u.cache_creation);
  });
  if (first) scan.sessions.push_back({lossy_utf8(session_id), project, *first, *last});
}

void read_subagent(ClaudeScan& scan, const fs::path& file) {
  scan.lines.each_line(file, [&](std::string_view text) {
    auto line = scan.parser.parse(text);
    if (!line) return;
    if (detail::true_field(*line, "isMeta")) return;
    if (detail::str_field(*line, "type") != "assistant") return;
    auto ts = detail::str_field(*line, "timestamp");
    if (!ts) return;
    auto key = usage_day_key(*ts, scan.zone);
    if (!key) return;
    if (seen_before(scan, *line)) return;
    ClaudeMessageUsage u = message_usage(*line);
    if (u.input == 0 && u.output == 0 && u.cache_read == 0 && u.cache_creation == 0) return;
    scan.buckets.add_tokens(*key, u.model, u.input, u.output, u.cache_read, u.cache_creation);
  });
}

// A real folder (a link to one is not followed: a link loop or a link to a large tree
// elsewhere must not be walked).
bool is_real_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

void read_subagents_of(ClaudeScan& scan, const fs::path& folder) {
  fs::path subagents = folder / "subagents";
  std::error_code ec;
  auto st = fs::symlink_status(subagents, ec);
  if (ec || !fs::is_directory(st)) return;
  fs::directory_iterator it(subagents, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().native();
    if (name.ends_with(".jsonl")) read_subagent(scan, it->path());
  }
}

void read_project(ClaudeScan& scan, const fs::path& folder, const std::string& project) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().native();
    // The ".segments.jsonl" files beside the transcripts are our own history sidecars.
    if (name.ends_with(".jsonl") && !name.ends_with(".segments.jsonl")) {
      read_session(scan, entry.path(), std::string_view(name).substr(0, name.size() - 6), project);
    } else if (is_real_dir(entry)) {
      read_subagents_of(scan, entry.path());
    }
  }
}

}  // namespace

std::optional<ClaudeMessageUsage> claude_message_usage(std::string_view line) {
  detail::LineParser parser;
  auto value = parser.parse(line);
  if (!value) return std::nullopt;
  return message_usage(*value);
}

FamilyUsage scan_claude_usage(const fs::path& projects_root, const date::time_zone* zone) {
  ClaudeScan scan{zone ? zone : machine_zone(), {}, {}, {}, {}, {}, {}};
  std::error_code ec;
  fs::directory_iterator it(projects_root, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!is_real_dir(*it)) continue;
      read_project(scan, it->path(), detail::name_text(it->path().filename()));
    }
  }
  return {scan.buckets.days(), std::move(scan.sessions)};
}

namespace {

// Claude Code's transcripts below the home's .claude/projects.
FamilyUsage scan_records(const driver::UsageScanInputs& in) {
  return scan_claude_usage(in.home / ".claude" / "projects");
}

}  // namespace

std::shared_ptr<const driver::UsageRecords> ClaudeAgent::usage_records(store::CliKind family) const {
  static const auto records = driver::make_usage_records("claude", std::nullopt, scan_records);
  return family == store::CliKind::kClaude ? records : nullptr;
}

}  // namespace tw::claude
