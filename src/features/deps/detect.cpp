// Detection: for each dependency, where its executable is (PATH for git and the optional
// tools; PATH then the usual install folders for the agent CLIs), which version it
// reports and whether it lies in the application's own deps folder. No state, no writes.
#include <future>

#include "base/core/core.h"
#include "drivers/launch/cli_path.h"
#include "features/deps/deps.h"

namespace tw::deps {

namespace {

enum class Lookup { kPath, kCliBinary };
enum class Rule { kGeneric, kGit };

struct Detector {
  std::string_view id;
  std::string_view cli_kind;  // for kCliBinary
  Lookup lookup;
  Rule rule;
};

// The nine detectors; the optional rows share dep_detect_tool.
constexpr Detector kDetectors[] = {
    {"git", "", Lookup::kPath, Rule::kGit},
    {"claude", "claude", Lookup::kCliBinary, Rule::kGeneric},
    {"codex", "codex", Lookup::kCliBinary, Rule::kGeneric},
    {"opencode", "opencode", Lookup::kCliBinary, Rule::kGeneric},
    {"kimi", "kimi", Lookup::kCliBinary, Rule::kGeneric},
    {"qoder", "qoder", Lookup::kCliBinary, Rule::kGeneric},
    {"hermes", "hermes", Lookup::kCliBinary, Rule::kGeneric},
    {"pi", "pi", Lookup::kCliBinary, Rule::kGeneric},
    {"dsh", "dsh", Lookup::kCliBinary, Rule::kGeneric},
};

const DependencyCatalogRow* row_of(const std::vector<DependencyCatalogRow>& rows, std::string_view id) {
  for (const auto& r : rows) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

DependencyStatus detect_row(const DependencyCatalogRow& row, Lookup lookup, std::string_view cli_kind, Rule rule,
                            const DependencySettingsSnapshot& snapshot) {
  DependencyStatus s;
  s.entry = catalog_entry_for(row, os_name(), snapshot);
  std::optional<fs::path> found;
  if (lookup == Lookup::kPath) {
    found = cli_path::find_on_path(row.executable);
  } else {
    try {
      found = cli_path::resolve_cli_binary(cli_kind, std::nullopt);
    } catch (const std::exception&) {
      found.reset();
    }
  }
  if (!found) return s;
  s.installed = true;
  s.resolved_path = lossy_utf8(found->string());
  std::vector<std::pair<std::string, std::string>> env;
  // Pi checks for its own updates at start unless told not to; a probe must not reach out.
  if (row.id == "pi") env = {{"PI_SKIP_VERSION_CHECK", "1"}, {"PI_OFFLINE", "1"}};
  if (auto out = run_version_probe(*found, env)) {
    s.version = rule == Rule::kGit ? parse_git_version(*out) : extract_version(*out);
  }
  s.source = path_inside(*found, snapshot.deps_dir) ? DependencySource::kApp : DependencySource::kSystem;
  return s;
}

}  // namespace

bool path_inside(const fs::path& path, const fs::path& dir) {
  if (dir.empty()) return false;
  fs::path p = path.lexically_normal();
  fs::path d = dir.lexically_normal();
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di) {
    // A trailing separator shows up as an empty last component.
    if (di->empty() && std::next(di) == d.end()) break;
    if (pi == p.end() || *pi != *di) return false;
    ++pi;
  }
  return true;
}

std::vector<DependencyStatus> dep_detect_all(const DependencySettingsSnapshot& snapshot) {
  const auto rows = dep_catalog_rows();
  // Almost all of a detection is its tool starting up to print a version, so the rows are
  // detected side by side: the list takes as long as its slowest tool, not their sum. The
  // rows keep their order whatever finishes first.
  std::vector<std::future<DependencyStatus>> detections;
  auto detect = [&](const DependencyCatalogRow& row, Lookup lookup, std::string_view cli_kind, Rule rule) {
    detections.push_back(std::async(std::launch::async, [&row, lookup, cli_kind, rule, &snapshot] {
      return detect_row(row, lookup, cli_kind, rule, snapshot);
    }));
  };
  for (const auto& d : kDetectors) {
    if (d.id == "dsh") continue;  // only ever detected on its own
    detect(*row_of(rows, d.id), d.lookup, d.cli_kind, d.rule);
  }
  for (const auto& row : rows) {
    if (row.tier == DependencyTier::kOptional) detect(row, Lookup::kPath, "", Rule::kGeneric);
  }
  std::vector<DependencyStatus> out;
  for (auto& f : detections) out.push_back(f.get());
  return out;
}

DependencyStatus dep_detect_one(std::string_view id, const DependencySettingsSnapshot& snapshot) {
  const auto rows = dep_catalog_rows();
  for (const auto& d : kDetectors) {
    if (d.id == id) return detect_row(*row_of(rows, d.id), d.lookup, d.cli_kind, d.rule, snapshot);
  }
  for (const auto& row : rows) {
    if (row.id == id && row.tier == DependencyTier::kOptional) {
      return detect_row(row, Lookup::kPath, "", Rule::kGeneric, snapshot);
    }
  }
  throw AppError::not_found("dependency " + std::string(id));
}

}  // namespace tw::deps
