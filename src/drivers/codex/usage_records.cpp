// Codex writes cumulative token totals per thread; the scan books the increments.
#include "drivers/codex/usage_records.h"

#include "base/core/core.h"
#include "drivers/codex/agent.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/history.h"
#include "drivers/driver/usage_lines.h"
#include "drivers/launch/cli_path.h"

namespace tw::codex {

namespace {

namespace fs = std::filesystem;
// The records and the day keys every family's scan fills.
using namespace usage;
using detail::El;

struct Totals {
  uint64_t input = 0, cached = 0, output = 0;
};

uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The thread id is the last 36 characters of the file name without its extension.
std::optional<std::string> pinned_model_of(const fs::path& file, const ThreadModels& thread_models) {
  std::string stem = file.stem().native();
  if (!is_valid_utf8(stem) || stem.size() < 36) return std::nullopt;
  size_t start = stem.size() - 36;
  if ((static_cast<unsigned char>(stem[start]) & 0xC0) == 0x80) return std::nullopt;  // inside a character
  auto it = thread_models.find(std::string_view(stem).substr(start));
  if (it == thread_models.end()) return std::nullopt;
  return it->second;
}

struct CodexScan {
  const date::time_zone* zone;
  const ThreadModels& thread_models;
  DayBuckets buckets;
  std::vector<SessionUsage> sessions;
  detail::LineParser parser;
  detail::FileLines lines;
};

void read_rollout(CodexScan& scan, const fs::path& file) {
  auto pinned = pinned_model_of(file, scan.thread_models);
  std::string model = pinned ? *pinned : std::string(kUnknownModel);
  Totals previous;
  std::optional<int64_t> first, last;
  std::string cwd;
  bool readable = scan.lines.each_line(file, [&](std::string_view text) {
    auto line = scan.parser.parse(text);
    if (!line) return;
    std::optional<DayKey> key;
    if (auto ts = detail::str_field(*line, "timestamp")) key = usage_day_key(*ts, scan.zone);
    if (key) {
      first = first ? std::min(*first, key->ms) : key->ms;
      last = last ? std::max(*last, key->ms) : key->ms;
    }
    auto type = detail::str_field(*line, "type");
    auto payload = detail::field(*line, "payload");
    if (!type || !payload) return;
    if (*type == "event_msg") {
      auto kind = detail::str_field(*payload, "type");
      if (kind == "token_count") {
        auto info = detail::field(*payload, "info");
        auto total = info ? detail::field(*info, "total_token_usage") : std::nullopt;
        if (!total || total->type() != simdjson::dom::element_type::OBJECT) return;
        Totals now{detail::count_field(*total, "input_tokens"), detail::count_field(*total, "cached_input_tokens"),
                   detail::count_field(*total, "output_tokens")};
        uint64_t cached = minus(now.cached, previous.cached);
        uint64_t output = minus(now.output, previous.output);
        uint64_t input = minus(minus(now.input, previous.input), cached);
        // A total below the previous one is a counter reset: it books nothing for that
        // component and becomes the new base, like any other total.
        if ((input != 0 || output != 0 || cached != 0) && key) {
          scan.buckets.add_tokens(*key, model, input, output, cached, 0);
        }
        previous = now;
      } else if (kind == "agent_message" || kind == "user_message") {
        if (key) scan.buckets.add_message(key->date);
      }
    } else if (*type == "session_meta") {
      if (auto c = detail::str_field(*payload, "cwd")) cwd = std::string(*c);
    } else if (*type == "turn_context") {
      if (pinned) return;
      if (auto m = detail::str_field(*payload, "model"); m && !m->empty()) model = std::string(*m);
    }
  });
  if (readable && first && last) {
    scan.sessions.push_back({detail::name_text(file.stem()), lossy_utf8(cwd), *first, *last});
  }
}

}  // namespace

FamilyUsage scan_codex_usage(const std::vector<fs::path>& roots, const ThreadModels& thread_models,
                             const date::time_zone* zone) {
  std::vector<fs::path> files;
  for (const auto& root : roots) session::collect_rollout_files(root, files);
  CodexScan scan{zone ? zone : machine_zone(), thread_models, {}, {}, {}, {}};
  for (const auto& file : files) read_rollout(scan, file);
  return {scan.buckets.days(), std::move(scan.sessions)};
}

ThreadModels codex_pinned_models(const std::vector<PinnedTask>& tasks) {
  ThreadModels out;
  for (const auto& t : tasks) {
    if (t.codex_relay_pinned_model.empty() || !t.codex_thread_id) continue;
    out.insert_or_assign(*t.codex_thread_id, t.codex_relay_pinned_model);
  }
  return out;
}

namespace {

// The rollouts of Codex's home and of the relay's home in the data folder, booked under
// the pinned model of the task that holds their thread.
FamilyUsage scan_records(const driver::UsageScanInputs& in) {
  std::vector<fs::path> roots = {
      sessions_dir([] { return codex::codex_home_dir(); }, in.home / ".codex" / "sessions"),
      in.data_dir / "codex-relay-home" / "sessions"};
  ThreadModels pinned;
  if (in.list_tasks) {
    try {
      std::vector<store::Task> tasks = in.list_tasks();
      std::vector<PinnedTask> pins;
      pins.reserve(tasks.size());
      for (auto& t : tasks) pins.push_back({std::move(t.codex_thread_id), std::move(t.codex_relay_pinned_model)});
      pinned = codex_pinned_models(pins);
    } catch (const std::exception& e) {
      log_line("usage", std::string("task list unavailable, Codex usage goes by rollout models: ") + e.what());
    }
  }
  return scan_codex_usage(roots, pinned);
}

}  // namespace

std::shared_ptr<const driver::UsageRecords> CodexAgent::usage_records(store::CliKind family) const {
  static const auto records = driver::make_usage_records("codex", std::nullopt, scan_records);
  return family == store::CliKind::kCodex ? records : nullptr;
}

}  // namespace tw::codex
