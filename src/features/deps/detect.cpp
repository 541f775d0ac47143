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

// How a row is found: git and the optional tools on PATH, a family's CLI as its lookup
// finds it (the family's kind is the row's id).
struct Detector {
  Lookup lookup;
  Rule rule;
  std::vector<std::pair<std::string, std::string>> probe_env;
};

const DependencyCatalogRow* row_of(const std::vector<DependencyCatalogRow>& rows, std::string_view id) {
  for (const auto& r : rows) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

DependencyStatus detect_row(const DependencyCatalogRow& row, const Detector& how,
                            const DependencySettingsSnapshot& snapshot) {
  DependencyStatus s;
  s.entry = catalog_entry_for(row, os_name(), snapshot);
  std::optional<fs::path> found;
  if (how.lookup == Lookup::kPath) {
    found = cli_path::find_on_path(row.executable);
  } else {
    try {
      found = cli_path::resolve_cli_binary(row.id, std::nullopt);
    } catch (const std::exception&) {
      found.reset();  // not found is a row's answer
    }
  }
  if (!found) return s;
  s.installed = true;
  s.resolved_path = lossy_utf8(found->string());
  if (auto out = run_version_probe(*found, how.probe_env)) {
    s.version = how.rule == Rule::kGit ? parse_git_version(*out) : extract_version(*out);
  }
  s.source = path_inside(*found, snapshot.deps_dir) ? DependencySource::kApp : DependencySource::kSystem;
  return s;
}

const Detector kGitDetector{Lookup::kPath, Rule::kGit, {}};
const Detector kToolDetector{Lookup::kPath, Rule::kGeneric, {}};

Detector cli_detector(const cli_path::CliDependency& cli) {
  return {Lookup::kCliBinary, Rule::kGeneric, cli.probe_env};
}

}  // namespace

bool path_inside(const fs::path& path, const fs::path& dir) {
  if (dir.empty()) return false;
  fs::path p = path.lexically_normal();
  fs::path d = dir.lexically_normal();
  auto at = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di) {
    // A trailing separator shows up as an empty last component.
    if (di->empty() && std::next(di) == d.end()) break;
    if (at == p.end() || *at != *di) return false;
    ++at;
  }
  return true;
}

std::vector<DependencyStatus> dep_detect_all(const DependencySettingsSnapshot& snapshot) {
  const auto rows = dep_catalog_rows();
  // Almost all of a detection is its tool starting up to print a version, so the rows are
  // detected side by side: the list takes as long as its slowest tool, not their sum. The
  // rows keep their order whatever finishes first.
  std::vector<std::future<DependencyStatus>> detections;
  auto detect = [&](const DependencyCatalogRow& row, Detector how) {
    detections.push_back(std::async(std::launch::async, [&row, how = std::move(how), &snapshot] {
      return detect_row(row, how, snapshot);
    }));
  };
  detect(*row_of(rows, "git"), kGitDetector);
  for (const auto& cli : cli_dependencies()) {
    if (cli.in_full_scan) detect(*row_of(rows, cli.id), cli_detector(cli));
  }
  for (const auto& row : rows) {
    if (row.tier == DependencyTier::kOptional) detect(row, kToolDetector);
  }
  std::vector<DependencyStatus> out;
  for (auto& f : detections) out.push_back(f.get());
  return out;
}

DependencyStatus dep_detect_one(std::string_view id, const DependencySettingsSnapshot& snapshot) {
  const auto rows = dep_catalog_rows();
  if (id == "git") return detect_row(*row_of(rows, id), kGitDetector, snapshot);
  if (auto cli = cli_dependency(id))
    return detect_row(*row_of(rows, id), cli_detector(*cli), snapshot);
  for (const auto& row : rows) {
    if (row.id == id && row.tier == DependencyTier::kOptional)
      return detect_row(row, kToolDetector, snapshot);
  }
  throw AppError::not_found("dependency " + std::string(id));
}

}  // namespace tw::deps
