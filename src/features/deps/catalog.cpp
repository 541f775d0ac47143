// The catalogue of dependencies and the records it is sent as: catalogue entries (static
// facts, stored settings, platform install rules) and status rows (the same plus what
// detection found). The families' CLIs are the entries their rooms registered.
#include <mutex>

#include <nlohmann/json.hpp>

#include "features/deps/deps.h"

namespace tw::deps {

namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kTierNames[] = {"required", "optional"};
constexpr std::string_view kManagerNames[] = {"python", "node"};
constexpr std::string_view kSourceNames[] = {"system", "app", "notFound"};

using Choice = cli_path::CliDependency::SourceChoice;

std::mutex g_entries_mu;
std::vector<cli_path::CliDependency> g_entries;

template <class T>
OJson opt_json(const std::optional<T>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

// Mode official has no route of its own here: releases come from the code host.
InstallSource release_source(const InstallSource& stored) {
  if (stored.mode == InstallSourceMode::kOfficial) return {InstallSourceMode::kGithubDirect, std::nullopt};
  return stored;
}

}  // namespace

void register_cli_dependency(cli_path::CliDependency entry) {
  std::lock_guard lock(g_entries_mu);
  for (auto& e : g_entries) {
    if (e.id == entry.id) {
      e = std::move(entry);
      return;
    }
  }
  g_entries.push_back(std::move(entry));
}

std::vector<cli_path::CliDependency> cli_dependencies() {
  std::lock_guard lock(g_entries_mu);
  return g_entries;
}

std::optional<cli_path::CliDependency> cli_dependency(std::string_view id) {
  std::lock_guard lock(g_entries_mu);
  for (const auto& e : g_entries) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

std::vector<DependencyCatalogRow> dep_catalog_rows() {
  using T = DependencyTier;
  std::vector<DependencyCatalogRow> rows{{"git", "Git", "git", std::nullopt, T::kRequired}};
  for (const auto& e : cli_dependencies())
    rows.push_back({e.id, e.name, e.executable, std::nullopt, T::kRequired});
  rows.push_back({"uv", "uv", "uv", VersionManager::kPython, T::kOptional});
  rows.push_back({"pnpm", "pnpm", "pnpm", VersionManager::kNode, T::kOptional});
  rows.push_back({"bun", "Bun", "bun", std::nullopt, T::kOptional});
  return rows;
}

fs::path deps_dir(const fs::path& data_dir) { return data_dir / "deps"; }

DependencySettingsSnapshot load_dependency_settings(store::Conn& c, const fs::path& data_dir) {
  DependencySettingsSnapshot s;
  for (const auto& row : dep_catalog_rows()) s.proxies[row.id] = get_dep_proxy(c, row.id);
  s.install_sources["git"] = get_dep_install_source(c, "git");
  for (const auto& e : cli_dependencies()) {
    if (e.source_choice != Choice::kNone) s.install_sources[e.id] = get_dep_install_source(c, e.id);
  }
  s.deps_dir = deps_dir(data_dir);
  return s;
}

std::string_view os_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

DependencyCatalogEntry catalog_entry_for(const DependencyCatalogRow& row, std::string_view os,
                                         const DependencySettingsSnapshot& snapshot) {
  DependencyCatalogEntry e;
  e.id = row.id;
  e.name = row.name;
  e.tier = row.tier;
  e.version_manager = row.version_manager;
  if (auto it = snapshot.proxies.find(row.id); it != snapshot.proxies.end()) e.proxy = it->second;
  InstallSource stored;
  if (auto it = snapshot.install_sources.find(row.id); it != snapshot.install_sources.end()) stored = it->second;
  const bool windows = os == "windows";
  if (row.id == "git") {
    if (windows) {
      e.install_source = release_source(stored);
    } else {
      e.installable = false;
      e.install_hint = std::string(kLinuxGitHint);
    }
  } else if (auto cli = cli_dependency(row.id)) {
    if (cli->source_choice == Choice::kOffered) e.install_source = stored;
    if (cli->source_choice == Choice::kOfferedReleaseOnWindows)
      e.install_source = windows ? release_source(stored) : stored;
    if (cli->not_installable_hint) {
      e.installable = false;
      e.install_hint = cli->not_installable_hint;
    }
  }
  e.system_install = !e.installable && script_install_plan(row.id, os) != ScriptPlan::kUnsupported;
  return e;
}

nlohmann::ordered_json to_json(const DependencyCatalogEntry& e) {
  OJson j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["tier"] = kTierNames[size_t(e.tier)];
  j["versionManager"] = e.version_manager ? OJson(kManagerNames[size_t(*e.version_manager)]) : OJson(nullptr);
  j["installable"] = e.installable;
  j["systemInstall"] = e.system_install;
  j["installHint"] = opt_json(e.install_hint);
  j["proxy"] = to_json(e.proxy);
  j["installSource"] = e.install_source ? to_json(*e.install_source) : OJson(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const DependencyStatus& s) {
  const auto& e = s.entry;
  OJson j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["tier"] = kTierNames[size_t(e.tier)];
  j["versionManager"] = e.version_manager ? OJson(kManagerNames[size_t(*e.version_manager)]) : OJson(nullptr);
  j["installed"] = s.installed;
  j["version"] = opt_json(s.version);
  j["resolvedPath"] = opt_json(s.resolved_path);
  j["source"] = kSourceNames[size_t(s.source)];
  j["installable"] = e.installable;
  j["systemInstall"] = e.system_install;
  j["installHint"] = opt_json(e.install_hint);
  j["proxy"] = to_json(e.proxy);
  j["installSource"] = e.install_source ? to_json(*e.install_source) : OJson(nullptr);
  return j;
}

}  // namespace tw::deps
