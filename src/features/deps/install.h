// Installing and updating dependencies: the deployment configuration they read, the
// release installers (with every digest taken from the code host itself), the Portable Git
// installer, the script and package installers behind `dep_install`, and `dep_update`.
// Included through deps.h. Every installer reports through "dep/install/{id}" and ends with
// exactly one "done" or "failed" event.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tw::deps {

// ---------------------------------------------------------------------------------------
// Deployment configuration

using cli_path::ReleaseAssetName;
struct Deployment {
  std::string mirror_prefix;         // ends in "/"
  std::string github_download_base;  // "https://github.com", no final "/"
  std::string github_api_base;       // "https://api.github.com"
  // By dependency id, then by architecture ("x86_64", "aarch64").
  std::map<std::string, std::map<std::string, ReleaseAssetName>> release_assets;
  // By dependency id: scheme and host of its official install script.
  std::map<std::string, std::string> script_hosts;
  // By dependency id: the npm package it installs.
  std::map<std::string, std::string> npm_packages;
  // The SHA-256 of the fixed fallback Portable Git archive, when the deployment knows it.
  std::optional<std::string> portable_git_sha256;
  // By voice-model id: the SHA-256 its download must have, when the deployment knows it.
  std::map<std::string, std::string> voice_model_sha256;
  // The share server used when the user names none, and the key that signs its requests.
  std::string share_server_url;  // an https origin, no final "/"
  std::string share_access_key;
};
// deployment.json of the configuration folder over the built-in values.
Deployment deployment();
// The running machine's architecture as uname names it ("x86_64", "aarch64").
std::string arch_name();

// ---------------------------------------------------------------------------------------
// Release installers

// The lower-cased hash of the first line whose second field is `asset`; none otherwise.
std::optional<std::string> sha_for_asset(std::string_view checksums, std::string_view asset);
std::string sha256_hex(std::string_view bytes);
// The "sha256:{hex}" digest the release listing gives an asset, lower-cased; none when the
// listing has no such asset or no sha256 digest for it.
std::optional<std::string> listing_digest(const nlohmann::json& release, std::string_view asset);

// What a release installer needs: where the releases live and how to reach them.
struct ReleaseContext {
  std::optional<ProxyEnv> proxy;
  std::optional<std::string> mirror_prefix;  // githubMirror only; ends in "/"
  Deployment deployment;
  std::string os = std::string(os_name());
  std::string arch = arch_name();
};
// The family CLI `id` from its release as its entry describes it; ends with one "done" or
// "failed" event on "dep/install/{id}".
void install_from_release(EventSink& events, std::string_view id, const ReleaseContext& ctx,
                          const cli_path::CliRelease& release);

// ---------------------------------------------------------------------------------------
// Portable Git (Windows builds only reach it; kept buildable and tested here)

struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;
  std::optional<std::string> digest;  // lower-case hex of "sha256:…", when listed
};
std::optional<ReleaseAsset> release_asset_from_json(const nlohmann::json& v);
std::optional<ReleaseAsset> choose_portable_git_asset(const std::vector<ReleaseAsset>& assets, std::string_view tag);
inline constexpr std::string_view kPortableGitFallbackPath =
    "/git-for-windows/git/releases/download/v2.54.0.windows.1/PortableGit-2.54.0-64-bit.7z.exe";
// The archive to fetch and the digest it must have (none: no trusted digest is known).
struct PortableGitSource {
  std::string url;
  std::optional<std::string> sha256;
};
PortableGitSource portable_git_url(const std::optional<ProxyEnv>& proxy, const std::optional<std::string>& mirror_prefix,
                                   const Deployment& d);
// Throws AppError::io with the failure text; emits the progress events, not the final one.
void install_portable_git(EventSink& events, std::string_view id, const std::optional<ProxyEnv>& proxy,
                          const fs::path& deps_folder, const std::optional<std::string>& mirror_prefix,
                          const Deployment& d, const fs::path& temp_file);

// ---------------------------------------------------------------------------------------
// Script and package installers, dep_install, dep_update

enum class ScriptPlan { kScript, kPortableGit, kXcodeSelect, kUnsupported };
ScriptPlan script_install_plan(std::string_view id, std::string_view os);

struct InstallCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const InstallCommand&) const = default;
};
// The official install command of `id`; none when `id` has none on `os`. Throws
// AppError::invalid when the deployment's script host for it is not a plain address
// (is_plain_script_host).
std::optional<InstallCommand> install_command(std::string_view id, std::string_view os, const Deployment& d);
// "http(s)://host[:port][/path]" with a host of letters, digits, dots and hyphens and a
// path of letters, digits and "/._-~": nothing a shell or PowerShell would read as syntax.
bool is_plain_script_host(std::string_view h);

// What a family's own step of an install of `id` says and runs: "running" lines, and a
// child run with run_logged_child.
cli_path::InstallSteps install_steps(EventSink& events, std::string_view id);

// A release of the code host for a family CLI that has one, unless the source is official.
enum class InstallerKind { kRelease, kScript };
InstallSource effective_install_source(std::string_view os, const InstallSource& source);
InstallerKind installer_kind(std::string_view id, const InstallSource& source);

void install_with_script(EventSink& events, std::string_view id, const std::optional<ProxyEnv>& proxy,
                         const fs::path& deps_folder, const std::optional<std::string>& mirror_prefix,
                         const Deployment& d);
// The update of a family CLI whose entry has one; any other id is refused by event.
void dep_update_cli(EventSink& events, std::string_view id, const std::optional<ProxyEnv>& proxy);

// One install or update per id at a time; a second is refused with
// AppError::invalid "依赖 {} 正在安装或更新".
class OperationLocks {
 public:
  class Held {
   public:
    Held(std::shared_ptr<OperationLocks> owner, std::string id) : owner_(std::move(owner)), id_(std::move(id)) {}
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    std::shared_ptr<OperationLocks> owner_;
    std::string id_;
  };
  static std::unique_ptr<Held> acquire(const std::shared_ptr<OperationLocks>& locks, std::string_view id);

 private:
  std::mutex mu_;
  std::set<std::string> busy_;
};

}  // namespace tw::deps

namespace tw::deps {

// ---------------------------------------------------------------------------------------
// pnpm copies on PATH

enum class PnpmKind { kCorepack, kNpmGlobal, kStandalone, kUnknown };
struct PnpmLocation {
  std::string path;
  std::string dir;
  PnpmKind kind = PnpmKind::kUnknown;
  bool auto_removable = false;
  std::optional<std::string> manual_hint;
};
PnpmKind pnpm_kind_from_content(std::string_view bytes);
PnpmKind pnpm_kind_of(const fs::path& path);
// npm's global prefix of a shim found in `dir`: the parent of its bin folder.
std::string npm_prefix_of(const std::string& dir);
std::optional<std::string> pnpm_manual_hint(PnpmKind kind, const std::string& dir);
PnpmLocation classify_pnpm_location(const fs::path& path);
std::vector<PnpmLocation> dedupe_pnpm_by_dir(const std::vector<PnpmLocation>& found);
std::vector<PnpmLocation> scan_path_for_pnpm(const std::vector<std::string>& dirs);
std::vector<PnpmLocation> find_pnpm_installs();
nlohmann::ordered_json pnpm_inspection_json(const std::vector<PnpmLocation>& entries);
struct PnpmCleanupResult {
  std::vector<std::string> cleaned;
  std::vector<PnpmLocation> remaining;
  bool fully_clean = true;
};
PnpmCleanupResult pnpm_cleanup();
nlohmann::ordered_json to_json(const PnpmCleanupResult& r);

// ---------------------------------------------------------------------------------------
// Runtime versions (uv for Python, pnpm for Node.js)

struct RuntimeVersion {
  std::string version;
  bool installed = false;
  bool is_default = false;
  std::optional<std::string> path;
  std::optional<uint64_t> size_bytes;
};
nlohmann::ordered_json to_json(const RuntimeVersion& v);
std::optional<std::string> extract_dotted_version(std::string_view text);
int compare_dotted_versions(std::string_view a, std::string_view b);
void sort_newest_first(std::vector<RuntimeVersion>& list);
std::vector<RuntimeVersion> parse_uv_python_lines(std::string_view output);
uint64_t dir_size_bytes(const fs::path& dir);
std::vector<RuntimeVersion> merge_remote_versions(std::vector<RuntimeVersion> remote,
                                                  const std::vector<RuntimeVersion>& installed);
std::vector<std::string> uv_python_args(std::string_view action, std::string_view version, bool set_default);
std::vector<std::string> pnpm_node_args(std::string_view action, std::string_view version, bool set_default);

// A manager that takes longer is killed with its group.
inline constexpr std::chrono::milliseconds kListingTimeout{60000};
inline constexpr std::chrono::milliseconds kVersionOpTimeout{600000};
// The manager's standard output, or AppError::internal: not found, not run, or its error
// output (pnpm's "not installed" becomes the hint to reinstall the standalone pnpm).
std::string version_manager_capture(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout = kListingTimeout);
std::vector<RuntimeVersion> list_installed_versions(std::string_view id);
std::vector<RuntimeVersion> list_remote_versions(std::string_view id);

struct ProgressText {
  std::string text;
  std::optional<uint8_t> percent;
  bool operator==(const ProgressText&) const = default;
};
std::optional<ProgressText> version_progress_text(std::string_view line);
// Installs, removes or selects one version; every event on "dep/version/{id}" carries the
// version. Keeps the last 20 lines of standard error for the failure text.
void version_manager_run(EventSink& events, std::string_view id, std::string_view action, std::string_view version,
                         bool set_default, const std::optional<ProxyEnv>& proxy,
                         std::chrono::milliseconds timeout = kVersionOpTimeout);

}  // namespace tw::deps
