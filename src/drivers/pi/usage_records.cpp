#include "drivers/pi/usage_records.h"

#include "base/core/core.h"
#include "drivers/driver/usage_lines.h"
#include "drivers/launch/cli_path.h"
#include "drivers/pi/agent.h"
#include "drivers/pi/cli.h"

namespace tw::pi {

namespace {

namespace fs = std::filesystem;
// The records and the day keys every family's scan fills.
using namespace usage;
using detail::El;

struct PiScan {
  const date::time_zone* zone;
  DayBuckets buckets;
  std::vector<SessionUsage> sessions;
  detail::LineParser parser;
  detail::FileLines lines;
};

void read_session(PiScan& scan, const fs::path& file, const std::string& project) {
  std::optional<int64_t> first, last;
  scan.lines.each_line(file, [&](std::string_view text) {
    auto line = scan.parser.parse(text);
    if (!line || detail::str_field(*line, "type") != "message") return;
    auto ts = detail::str_field(*line, "timestamp");
    if (!ts) return;
    auto key = usage_day_key(*ts, scan.zone);
    if (!key) return;
    first = first ? std::min(*first, key->ms) : key->ms;
    last = last ? std::max(*last, key->ms) : key->ms;
    auto message = detail::field(*line, "message");
    if (!message) return;
    auto role = detail::str_field(*message, "role");
    if (role == "user") {
      scan.buckets.add_message(key->date);
    } else if (role == "assistant") {
      auto model = detail::str_field(*message, "model");
      uint64_t in = 0, out = 0, read = 0, write = 0;
      if (auto usage = detail::field(*message, "usage")) {
        in = detail::count_field(*usage, "input");
        out = detail::count_field(*usage, "output");
        read = detail::count_field(*usage, "cacheRead");
        write = detail::count_field(*usage, "cacheWrite");
      }
      if (in == 0 && out == 0 && read == 0 && write == 0) return;
      scan.buckets.add_message(key->date);
      scan.buckets.add_tokens(*key, model && !model->empty() ? *model : kUnknownModel, in, out, read, write);
    }
  });
  if (first) scan.sessions.push_back({detail::name_text(file.filename()), project, *first, *last});
}

}  // namespace

FamilyUsage scan_pi_usage(const fs::path& sessions_root, const date::time_zone* zone) {
  PiScan scan{zone ? zone : machine_zone(), {}, {}, {}, {}};
  std::error_code ec;
  fs::directory_iterator projects(sessions_root, ec);
  if (ec) return {};
  for (; projects != fs::directory_iterator(); projects.increment(ec)) {
    if (ec) break;
    // A linked folder is not followed: it could lead anywhere, loops included.
    if (!projects->is_directory(ec) || projects->is_symlink(ec)) continue;
    std::string project = detail::name_text(projects->path().filename());
    std::error_code fec;
    fs::directory_iterator files(projects->path(), fec);
    if (fec) continue;
    for (; files != fs::directory_iterator(); files.increment(fec)) {
      if (fec) break;
      if (files->path().extension() != ".jsonl") continue;
      read_session(scan, files->path(), project);
    }
  }
  return {scan.buckets.days(), std::move(scan.sessions)};
}

namespace {

// The session files of Pi's agent home.
FamilyUsage scan_records(const driver::UsageScanInputs& in) {
  return scan_pi_usage(sessions_dir([] { return cli_path::cli_config_home(pi::kPiCli); },
                                    in.home / ".pi" / "agent" / "sessions"));
}

}  // namespace

std::shared_ptr<const driver::UsageRecords> PiAgent::usage_records(store::CliKind family) const {
  static const auto records = driver::make_usage_records("pi", "includePi", scan_records);
  return family == store::CliKind::kPi ? records : nullptr;
}

}  // namespace tw::pi
