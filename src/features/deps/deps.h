// The dependency manager: the proxy every child process and download gets, the per-
// dependency proxy and install-source settings, the catalogue of dependencies (its own
// tools and the families' CLIs as their rooms describe them), their detection (found where, in
// which version) and the blocking helpers installers share (downloads with progress events, archive
// readers, placing an executable, running a logged child). Everything returned is the caller's;
// nothing here keeps state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/events.h"
#include "base/http/http.h"
#include "dispatch/dispatcher.h"
#include "dispatch/state.h"
#include "drivers/agent_io/agent_io.h"
#include "drivers/launch/cli_dependency.h"
#include "platform/process.h"
#include "store/connection.h"
#include "store/enums.h"
#include "store/providers.h"

namespace tw::deps {

namespace fs = std::filesystem;
using agent_io::ProxyEnv;

// ---------------------------------------------------------------------------------------
// Proxy of child processes and HTTP clients

// The desktop's proxy settings as one reading: in manual mode, the host (a name or an
// address), its port and the hosts that bypass it. A reading that fails is no reading.
struct SystemProxySettings {
  bool enabled = false;
  std::string host;
  uint16_t port = 0;
  std::string bypass;  // entries separated by "," or ";"
};
using SystemProxyReader = std::function<std::optional<SystemProxySettings>()>;
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// GNOME's org.gnome.system.proxy: enabled in mode "manual", the http host and port (the
// https ones when http has none), ignore-hosts as the bypass list. None when the schema
// is not installed or no port is set.
std::optional<SystemProxySettings> read_gnome_proxy_settings();
// The same settings as one thread of their own keeps them: read there once, at the first
// call, and again each time GSettings reports a change of them; every caller, on any
// thread, gets the last reading and none makes one. The first call waits for the first
// reading (at most 2 s; none by then counts as no setting).
std::optional<SystemProxySettings> desktop_proxy_settings();
// How many readings that thread has made so far (diagnostics and tests).
std::size_t desktop_proxy_readings();

// "http://{host}:{port}" (an IPv6 host in brackets) with the bypass hosts; none unless
// enabled with a host.
std::optional<ProxyEnv> system_proxy_env(const SystemProxySettings& settings);
// The bypass list split at ";" and ",", trimmed, blanks and "<local>" dropped.
std::optional<std::string> system_bypass_hosts(std::string_view text);
// Split at ",", trimmed, blanks dropped.
std::optional<std::string> normalize_no_proxy_list(std::string_view text);

// The proxy of the machine: the desktop's settings, else HTTPS_PROXY/https_proxy, else
// HTTP_PROXY/http_proxy when it passes validate_proxy_url. The second form takes the
// desktop's settings from desktop_proxy_settings and the variables as they are now.
std::optional<ProxyEnv> detect_system_proxy(const SystemProxyReader& reader, const EnvLookup& getenv);
std::optional<ProxyEnv> detect_system_proxy();

// The one check of a proxy address typed by the user: http or https with a host.
struct ProxyUrlCheck {
  bool ok = true;
  std::optional<std::string> url;  // the trimmed input; none for a blank one
  std::string error;               // the user-facing message when !ok
};
ProxyUrlCheck validate_proxy_url(std::string_view text);

// A model provider's proxy choice applied over the detected proxy.
ProxyEnv resolve_proxy_mode(store::ProviderProxyMode mode, std::string_view url, std::string_view no_proxy,
                            const std::optional<ProxyEnv>& detected);

// ---------------------------------------------------------------------------------------
// Per-dependency proxy and install source

enum class DependencyProxyMode { kSystem, kCustom, kDirect };
struct DependencyProxy {
  DependencyProxyMode mode = DependencyProxyMode::kSystem;
  std::optional<std::string> url;
  bool operator==(const DependencyProxy&) const = default;
};

enum class InstallSourceMode { kOfficial, kGithubDirect, kGithubMirror };
struct InstallSource {
  InstallSourceMode mode = InstallSourceMode::kOfficial;
  std::optional<std::string> mirror_prefix;
  bool operator==(const InstallSource&) const = default;
};

std::string_view to_wire(DependencyProxyMode mode);
std::string_view to_wire(InstallSourceMode mode);
// {"mode", "url"} and {"mode", "mirrorPrefix"}, in that order, absent values as null.
nlohmann::ordered_json to_json(const DependencyProxy& proxy);
nlohmann::ordered_json to_json(const InstallSource& source);
// The strict readers: `mode` required ("inherit" reads as system), a repeated key, a wrong
// type or another mode name throw json::Error.
DependencyProxy read_dependency_proxy(std::string_view json_text);
InstallSource read_install_source(std::string_view json_text);

// Stored under "dep_proxy_{id}" / "dep_install_source_{id}" only while not the default;
// unreadable stored text reads as the default.
DependencyProxy get_dep_proxy(store::Conn& c, std::string_view id);
InstallSource get_dep_install_source(store::Conn& c, std::string_view id);
// An invalid custom URL is refused with AppError::invalid carrying the validation message,
// and the stored value is kept.
void set_dep_proxy(store::Conn& c, std::string_view id, const DependencyProxy& proxy);
void set_dep_install_source(store::Conn& c, std::string_view id, const InstallSource& source);

// The proxy of one installation or update; none means a direct connection.
std::optional<ProxyEnv> resolve_dependency_proxy(const DependencyProxy& proxy, const std::optional<ProxyEnv>& detected);
// The proxy of one operation for dependency `id`: its stored choice over the machine's
// proxy detected now. A store failure counts as the default choice.
std::optional<ProxyEnv> dependency_proxy_env(state::AppState& st, std::string_view id);
// Trimmed, with a final "/"; none for blank or absent input.
std::optional<std::string> normalize_mirror_prefix(const std::optional<std::string>& prefix);

// The download mirror used when mode githubMirror has no prefix of its own: the value
// "downloadMirrorPrefix" of the deployment configuration (deployment.json in the
// configuration folder), else the built-in one. Always ends in "/".
inline constexpr std::string_view kBuiltinMirrorPrefix = "https://ghfast.top/";
std::string default_mirror_prefix();

// ---------------------------------------------------------------------------------------
// Catalogue and status rows

enum class DependencyTier { kRequired, kOptional };
enum class VersionManager { kPython, kNode };
enum class DependencySource { kSystem, kApp, kNotFound };

struct DependencyCatalogRow {
  std::string id;
  std::string name;
  std::string executable;
  std::optional<VersionManager> version_manager;
  DependencyTier tier = DependencyTier::kRequired;
};
// The families' CLIs, as start-up hands them down in family order: adds the entry, or
// replaces the entry of its id, which keeps its place.
void register_cli_dependency(cli_path::CliDependency entry);
// Every registered entry in order, and the entry of one id.
std::vector<cli_path::CliDependency> cli_dependencies();
std::optional<cli_path::CliDependency> cli_dependency(std::string_view id);

// Git, the families' CLIs, then the optional tools, a new list on every call.
std::vector<DependencyCatalogRow> dep_catalog_rows();

struct DependencySettingsSnapshot {
  fs::path deps_dir;
  std::map<std::string, InstallSource> install_sources;  // the ids whose entry offers one
  std::map<std::string, DependencyProxy> proxies;        // every id of the catalogue
};
// The data directory's "deps" folder (not created here).
fs::path deps_dir(const fs::path& data_dir);
// Every proxy in catalogue order, then the install sources; the first store error ends the
// read.
DependencySettingsSnapshot load_dependency_settings(store::Conn& c, const fs::path& data_dir);

struct DependencyCatalogEntry {
  std::string id;
  std::string name;
  DependencyTier tier = DependencyTier::kRequired;
  std::optional<VersionManager> version_manager;
  bool installable = true;
  // Not installable, but the system's own installer can be started for it: the page offers
  // that instead of nothing, and only then.
  bool system_install = false;
  std::optional<std::string> install_hint;
  DependencyProxy proxy;
  std::optional<InstallSource> install_source;
};
// The running build's operating-system name ("linux" here).
std::string_view os_name();
DependencyCatalogEntry catalog_entry_for(const DependencyCatalogRow& row, std::string_view os,
                                         const DependencySettingsSnapshot& snapshot);
nlohmann::ordered_json to_json(const DependencyCatalogEntry& entry);

struct DependencyStatus {
  DependencyCatalogEntry entry;  // id, name, tier, versionManager and the install facts
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> resolved_path;
  DependencySource source = DependencySource::kNotFound;
};
nlohmann::ordered_json to_json(const DependencyStatus& status);

inline constexpr std::string_view kLinuxGitHint =
    "Linux 请用系统的包管理器安装 git，例如在终端执行 sudo apt install git";

// ---------------------------------------------------------------------------------------
// Version probe and parsing

// How long a tool may take to answer "--version" before its process group is killed.
inline constexpr std::chrono::milliseconds kVersionProbeTimeout{10000};
// The tool's standard output (lossy UTF-8, untouched) when it exits 0, or its standard
// error when standard output is blank; none otherwise, also when it had to be cut off.
std::optional<std::string> run_version_probe(const fs::path& exe,
                                             const std::vector<std::pair<std::string, std::string>>& extra_env = {},
                                             std::chrono::milliseconds timeout = kVersionProbeTimeout);
// The first white-space-separated token holding an ASCII digit and a "." (from that digit,
// trailing characters other than ".", digits and ASCII letters dropped).
std::optional<std::string> extract_version(std::string_view text);
// The first token after "git version ".
std::optional<std::string> parse_git_version(std::string_view text);

// ---------------------------------------------------------------------------------------
// Detection

// Whether `path` lies inside `dir`, whole component by whole component.
bool path_inside(const fs::path& path, const fs::path& dir);
// The rows of a full scan (the catalogue without the CLIs detected only on their own) and
// the row of one id; AppError::not_found "dependency {id}" for an id not in the catalogue.
std::vector<DependencyStatus> dep_detect_all(const DependencySettingsSnapshot& snapshot);
DependencyStatus dep_detect_one(std::string_view id, const DependencySettingsSnapshot& snapshot);

// ---------------------------------------------------------------------------------------
// Download, archive and progress helpers

// The payload of "dep/install/{id}" (and, with `version`, of "dep/version/{id}").
struct DepInstallProgress {
  std::string phase;  // downloading, extracting, running, done, failed
  std::optional<std::string> line;
  std::optional<uint8_t> percent;
  std::optional<std::string> error;
  std::optional<std::string> version;
};
nlohmann::ordered_json to_json(const DepInstallProgress& progress);
DepInstallProgress install_progress(std::string phase, std::optional<std::string> line = std::nullopt);
void emit_dep_install(EventSink& events, std::string_view id, const DepInstallProgress& progress);

// What every download is sent with: user agent "TarnWheel", 30 s to connect, 1200 s for
// the whole exchange, redirects followed, and the proxy's URL (when there is one) for
// every scheme. A proxy URL the client cannot use fails the download with its reason
// rather than quietly connecting directly.
struct DownloadClient {
  std::string user_agent = "TarnWheel";
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds total_timeout{1200000};
  // A download that receives no byte for this long ends as failed, so that the dependency
  // is free for a retry long before the overall limit.
  std::chrono::seconds idle_timeout{30};
  std::optional<std::string> proxy;
  std::optional<std::string> proxy_error;
  // The user chose a direct connection: the proxy variables of this process are not used.
  bool direct = false;
};
// None is a direct connection.
DownloadClient download_http_client(const std::optional<ProxyEnv>& proxy);
// A GET of `url` with the client's settings (a malformed URL fails when it is sent).
http::Request download_request(const DownloadClient& client, std::string url);

// Progress of a download: called with no percent once the answer is known to be good,
// then with each new whole percent when the length is known.
using DownloadProgress = std::function<void(std::optional<uint8_t> percent)>;
// The whole body of `url`, blocking the calling thread (it runs its own event loop).
// Throws AppError::io with "下载失败: {}", "下载失败，HTTP {}" or "读取响应失败: {}".
std::string download_to_memory(const DownloadClient& client, const std::string& url, const DownloadProgress& progress);
// download_to_memory with "downloading" events on "dep/install/{id}".
std::string download_bytes(EventSink& events, std::string_view id, const DownloadClient& client,
                           const std::string& url);
// "404 Not Found": the code and its standard reason phrase.
std::string status_with_reason(long status);

// ~/.local/bin (not created). AppError::io "无法定位 home 目录" without a home folder.
fs::path local_bin_dir();
// Writes `bytes` as dir/name with mode 0755 through "name.new" and a rename; an old copy
// that cannot be replaced in place is moved to "name.bak" first. Answers the final path.
fs::path place_executable(const fs::path& dir, std::string_view name, std::string_view bytes);

// Archive members read into memory. Entries whose names climb out with ".." or start at
// the root are never returned; a member larger than the cap fails instead of being read.
inline constexpr size_t kArchiveMemberCap = size_t{1} << 30;
std::string zip_read_member(std::string_view bytes, std::string_view name, size_t cap = kArchiveMemberCap);
std::string zip_first_file(std::string_view bytes, size_t cap = kArchiveMemberCap);
std::string tar_gz_read_member(std::string_view bytes, std::string_view name, size_t cap = kArchiveMemberCap);

// Runs a prepared command (program, arguments, environment), emitting every line of its
// standard output as a "running" event while collecting standard error. Throws AppError::io
// with "启动失败: {}", "等待子进程失败: {}", the whole standard error, or "退出码 {}".
// Lines are decoded lossily to the end of the output.
void run_logged_child(EventSink& events, std::string_view id, platform::SpawnOptions command);
// The same run, answered instead of thrown: the failure text (none: exit code 0) and the
// last lines of standard output followed by those of standard error (left out when the
// failure text is standard error itself), blank lines left out.
inline constexpr size_t kOutputTailLines = 20;
struct ChildOutcome {
  std::optional<std::string> error;
  std::string tail;
};
ChildOutcome run_child_outcome(EventSink& events, std::string_view id, platform::SpawnOptions command);

// ---------------------------------------------------------------------------------------
// Wiring

// dep_catalog, dep_proxy_get/set, dep_install_source_get/set, dep_list, dep_recheck,
// dep_install, dep_update.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::deps

#include "features/deps/install.h"
