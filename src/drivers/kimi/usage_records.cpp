#include "drivers/kimi/usage_records.h"

#include <simdjson.h>

#include "base/core/core.h"
#include "drivers/driver/usage_lines.h"
#include "drivers/kimi/cli.h"
#include "drivers/kimi/kimi.h"
#include "drivers/launch/cli_path.h"

namespace tw::kimi {

namespace {

namespace fs = std::filesystem;
// The records and the day keys every family's scan fills.
using namespace usage;
using detail::El;

// The model a task gets from a model provider's environment is written under this name.
constexpr std::string_view kEnvModelMarker = "__kimi_env_model__";

struct KimiScan {
  const date::time_zone* zone;
  DayBuckets buckets;
  std::vector<SessionUsage> sessions;
  detail::LineParser parser;
  detail::FileLines lines;
};

std::optional<int64_t> time_of(El line) {
  auto v = line["time"];
  if (v.error()) return std::nullopt;
  El e = v.value_unsafe();
  if (e.type() != simdjson::dom::element_type::INT64) return std::nullopt;  // fractions, texts, past int64
  return e.get_int64().value_unsafe();
}

struct Span {
  std::optional<int64_t> first, last;
};

void read_wire(KimiScan& scan, const fs::path& file, bool main, Span& span) {
  scan.lines.each_line(file, [&](std::string_view text) {
    auto line = scan.parser.parse(text);
    if (!line) return;
    auto time = time_of(*line);
    if (time && main) {
      span.first = span.first ? std::min(*span.first, *time) : *time;
      span.last = span.last ? std::max(*span.last, *time) : *time;
    }
    auto type = detail::str_field(*line, "type");
    if (type == "usage.record") {
      if (!time) return;
      auto key = local_day_hour(*time, scan.zone);
      if (!key) return;
      DayBuckets::Bucket& day = scan.buckets.day(key->date);
      if (main) ++day.messages;
      session::Usage u;
      if (auto usage = detail::field(*line, "usage")) u = kimi_record_usage(*usage);
      if (u.input_tokens == 0 && u.output_tokens == 0 && u.cache_read_input_tokens == 0 &&
          u.cache_creation_input_tokens == 0) {
        return;
      }
      auto model = detail::str_field(*line, "model");
      bool unknown = !model || model->empty() || *model == kEnvModelMarker;
      scan.buckets.add_tokens(*key, unknown ? kUnknownModel : *model, u.input_tokens, u.output_tokens,
                              u.cache_read_input_tokens, u.cache_creation_input_tokens);
    } else if (type == "turn.prompt" && main && time) {
      auto origin = detail::field(*line, "origin");
      if (!origin || detail::str_field(*origin, "kind") != "user") return;
      if (auto key = local_day_hour(*time, scan.zone)) scan.buckets.add_message(key->date);
    }
  });
}

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

void read_session(KimiScan& scan, const fs::path& session, const std::string& project) {
  fs::path agents = session / "agents";
  if (!is_real_dir(agents)) return;
  std::error_code ec;
  fs::directory_iterator it(agents, ec);
  if (ec) return;
  Span span;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_real_dir(it->path())) continue;
    bool main = it->path().filename() == "main";
    read_wire(scan, it->path() / "wire.jsonl", main, span);
  }
  if (span.first) scan.sessions.push_back({detail::name_text(session.filename()), project, *span.first, *span.last});
}

}  // namespace

FamilyUsage scan_kimi_usage(const fs::path& sessions_root, const date::time_zone* zone) {
  KimiScan scan{zone ? zone : machine_zone(), {}, {}, {}, {}};
  std::error_code ec;
  fs::directory_iterator projects(sessions_root, ec);
  if (ec) return {};
  for (; projects != fs::directory_iterator(); projects.increment(ec)) {
    if (ec) break;
    if (!is_real_dir(projects->path())) continue;
    std::string project = detail::name_text(projects->path().filename());
    std::error_code sec;
    fs::directory_iterator sessions(projects->path(), sec);
    if (sec) continue;
    for (; sessions != fs::directory_iterator(); sessions.increment(sec)) {
      if (sec) break;
      if (!is_real_dir(sessions->path())) continue;
      read_session(scan, sessions->path(), project);
    }
  }
  return {scan.buckets.days(), std::move(scan.sessions)};
}

namespace {

// The wire logs of Kimi Code's sessions folder.
FamilyUsage scan_records(const driver::UsageScanInputs& in) {
  return scan_kimi_usage(
      sessions_dir([] { return kimi::kimi_code_home(); }, in.home / ".kimi-code" / "sessions"));
}

}  // namespace

std::shared_ptr<const driver::UsageRecords> KimiAgent::usage_records(store::CliKind family) const {
  static const auto records = driver::make_usage_records("kimi", std::nullopt, scan_records);
  return family == store::CliKind::kKimi ? records : nullptr;
}

}  // namespace tw::kimi
