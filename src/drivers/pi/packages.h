// Pi packages: the catalogue of the four version-tested packages behind the supported
// capabilities, the listing of the packages in Pi's user and project settings files,
// their resource filters, installing, updating and removing them through the `pi` CLI, and
// the npm update check of the catalogue. Everything returned is owned by the caller.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "dispatch/dispatcher.h"
#include "store/connection.h"

namespace tw::pi {

// ---------------------------------------------------------------------------------------
// Catalogue

struct PiSupportedFeature {
  std::string_view feature_id;
  std::string_view package_identity;
  std::string_view install_source;
  std::string_view install_version;
  std::string_view compatible_version_range;
  std::string_view settings_category;
  std::string_view availability;
  uint32_t adapter_version;
};
// The npm scope of the hooks package is ours to choose; it lives in this one place.
inline constexpr std::array<PiSupportedFeature, 4> PI_SUPPORTED_FEATURES{{
    {"mcp", "pi-mcp-adapter", "npm:pi-mcp-adapter@2.18.0", "2.18.0", "=2.18.0", "mcpServers", "supported", 1},
    {"subagents", "pi-subagents", "npm:pi-subagents@0.40.0", "0.40.0", "=0.40.0", "subagents", "supported", 1},
    {"hooks", "@tarnwheel/pi-hooks", "npm:@tarnwheel/pi-hooks@0.0.2", "0.0.2", "=0.0.2", "hooks", "supported", 1},
    {"enhanced-memory", "pi-hermes-memory", "npm:pi-hermes-memory@0.9.2", "0.9.2", "=0.9.2", "memory", "supported",
     1},
}};

// The root of the workspace with that id; none without an id (the store is not touched).
// AppError::not_found "workspace {id}" for an id no workspace has.
std::optional<std::string> pi_workspace_root(store::StoreHandle& store, std::optional<int64_t> id);

// The proxy a `pi` package operation runs behind: the download proxy the user chose for
// dependency `pi`, which the dependency manager lends through PiPackageHooks.
struct PiPackageProxy {
  std::string url;
  std::string extra_no_proxy;  // comma-separated, may be empty
};
// Managed state. Without it (or with an empty member) the operation sets no proxy of its
// own and `pi` inherits this process's proxy variables.
struct PiPackageHooks {
  std::function<std::optional<PiPackageProxy>()> proxy;
};
// The variables a proxy adds to the child, as every agent child gets them.
std::map<std::string, std::string> pi_proxy_env_vars(const PiPackageProxy& proxy);

// ---------------------------------------------------------------------------------------
// Listing and filters

enum class PiPackageScope { kUser, kProject };
std::string_view pi_scope_name(PiPackageScope scope);
// "user" or "project"; AppError::invalid otherwise.
PiPackageScope parse_pi_scope(std::string_view text);

struct PiPackageFilters {
  std::optional<bool> autoload;
  std::optional<std::vector<std::string>> extensions, skills, prompts, themes;
  bool operator==(const PiPackageFilters&) const = default;
};
// An object (unknown keys ignored) or an array of exactly the five values in field order;
// a list must hold only texts. AppError::invalid naming what is wrong.
PiPackageFilters read_pi_package_filters(const nlohmann::json& value);

enum class PiSourceKind { kNpm, kGit, kLocal };
PiSourceKind classify_pi_source(std::string_view source);

// What a source says before anything is looked at on disk.
struct PiSourceInfo {
  PiSourceKind kind = PiSourceKind::kLocal;
  std::string identity;
  std::optional<std::string> requested_version;
  bool pinned = false;
  std::optional<std::filesystem::path> install_location;
};
PiSourceInfo describe_pi_source(std::string_view source, const std::filesystem::path& base);

// `base` joined with each component of `name`; none when a component is a root, "." or
// ".." (or the name is absolute or empty).
std::optional<std::filesystem::path> join_plain_relative(const std::filesystem::path& base, std::string_view name);

struct PiResources {
  std::vector<std::string> extensions, skills, prompts, themes;
  bool operator==(const PiResources&) const = default;
};

struct PiPackage {
  std::string identity;
  std::string source;
  PiSourceKind source_kind = PiSourceKind::kLocal;
  PiPackageScope scope = PiPackageScope::kUser;
  std::optional<std::string> requested_version;
  std::optional<std::string> resolved_version;
  std::optional<std::string> resolved_path;
  bool installed = false;
  bool pinned = false;
  bool enabled = false;
  PiResources resources;
  PiPackageFilters filters;
  std::optional<std::string> supported_feature_id;
  std::string compatibility;  // "supported", "incompatible" or "unknown"
};
// The record's wire form, keys in their fixed order.
nlohmann::ordered_json pi_package_json(const PiPackage& p);

bool pi_filters_enabled(const PiPackageFilters& f);

// Settings file of the scope: <agent home>/settings.json, or <root>/.pi/settings.json.
// AppError::invalid "项目级 Pi Package 需要活动工作区" for project scope without a root.
std::filesystem::path pi_package_settings_path(PiPackageScope scope, const std::optional<std::string>& root,
                                               const std::filesystem::path& agent_home);

// One settings entry as a record; none for an entry without a text source.
std::optional<PiPackage> pi_package_from_entry(const nlohmann::json& entry, PiPackageScope scope,
                                               const std::filesystem::path& base);
// User records, then (with a root) project records, each in file order. Fails only when a
// settings file cannot be read or is not JSON.
std::vector<PiPackage> list_pi_packages(const std::optional<std::string>& root,
                                        const std::filesystem::path& agent_home);

// The trimmed source; AppError::invalid "Pi Package source 为空、过长或包含控制字符".
// A source that begins with "-" is refused the same way: `pi` would read it as an option.
std::string validate_pi_package_source(std::string_view source);

// Replaces the filters of the entry with that source, keeping its other keys.
void set_pi_package_filters(const std::filesystem::path& settings_path, std::string_view source,
                            const PiPackageFilters& filters);
// Writes the document through a unique temporary sibling, refusing with "{path} 已被 Pi
// 或其他程序修改，请刷新后重试" when the file's text is no longer `before` (none: there
// was no file).
void write_pi_settings_if_unchanged(const std::filesystem::path& path, const std::optional<std::string>& before,
                                    const nlohmann::json& document);

// ---------------------------------------------------------------------------------------
// Package operations

// `pi` arguments: the operation, the trimmed source (or "--extensions" for an update of
// everything), then "-l" for a project-scope install or remove (a project update runs in
// the workspace folder without it). Refusals as the command gives them.
std::vector<std::string> pi_package_argv(std::string_view operation, const std::optional<std::string>& source,
                                         PiPackageScope scope, bool workspace_ok);
// What a failed run reports: trimmed stderr, else trimmed stdout, else the exit code.
std::string pi_package_failure_text(std::string_view operation, std::string_view err, std::string_view out,
                                    std::optional<int> code);

inline constexpr std::chrono::minutes kPiPackageTimeout{10};

struct PiPackageRun {
  std::string operation;
  std::optional<std::string> source;
  PiPackageScope scope = PiPackageScope::kUser;
  std::optional<std::string> root;
  bool workspace_ok = false;
  std::optional<PiPackageProxy> proxy;
  std::filesystem::path program;  // empty: looked up like every `pi`
  std::chrono::milliseconds timeout = kPiPackageTimeout;
};
// Runs one operation to its end (blocking). One at a time in this process: a second is
// refused with "已有 Pi Package 操作在运行，请等它结束后再试". Past the time limit the
// process group is killed and the operation fails.
void run_pi_package_command(const PiPackageRun& run);

// ---------------------------------------------------------------------------------------
// Update check

struct PiPackageUpdateInfo {
  std::string identity;
  std::string manifest_version;
  std::optional<std::string> npm_latest;
  std::optional<std::string> error;
};
nlohmann::ordered_json pi_update_info_json(const PiPackageUpdateInfo& info);

// "404 Not Found": the code and its standard reason phrase, or "<unknown status code>".
std::string http_status_line(long status);
// The registry's answer for one package: its latest version or the error text.
PiPackageUpdateInfo pi_update_row(const PiSupportedFeature& row, long status, std::string_view body);
// base + "/" + name with "/" as %2f.
std::string pi_registry_url(std::string_view base, std::string_view name);
// npm_config_registry (npm's own setting) when set, else the public registry.
std::string pi_npm_registry_base();

inline constexpr std::chrono::seconds kPiUpdateCheckTimeout{10};
boost::asio::awaitable<std::vector<PiPackageUpdateInfo>> check_pi_package_updates(
    boost::asio::any_io_executor ex, std::string registry_base,
    std::chrono::milliseconds per_request = kPiUpdateCheckTimeout);

// ---------------------------------------------------------------------------------------
// Page status and supported features

// The dependency manager's version token: the first white-space piece holding a digit,
// from that digit on, trailing characters other than letters, digits and "." dropped,
// when it contains a "."; none otherwise.
std::optional<std::string> pi_version_token(std::string_view output);

inline constexpr std::chrono::seconds kPiVersionTimeout{10};
// The page's status record (keys in their fixed order). `exe` none: pi was not found. The
// "--version" probe is killed with its group after `version_timeout` (version null then).
nlohmann::ordered_json collect_pi_page_status(const std::filesystem::path& agent_home,
                                              const std::optional<std::filesystem::path>& exe,
                                              std::chrono::milliseconds version_timeout = kPiVersionTimeout);
// One catalogue row's state from the package listing (keys in their fixed order).
nlohmann::ordered_json pi_feature_status(const PiSupportedFeature& row, const std::vector<PiPackage>& packages);

// ---------------------------------------------------------------------------------------
// Enhanced-memory configuration (hermes-memory-config.json in the agent home)

struct PiMemoryConfig {
  std::string memory_mode = "policy-only";
  std::string memory_policy_style = "full";
  uint32_t memory_char_limit = 5000;
  uint32_t user_char_limit = 5000;
  uint32_t project_char_limit = 5000;
  bool review_enabled = true;
  std::string review_transport = "direct";
  uint32_t nudge_interval = 10;
  uint32_t nudge_tool_calls = 15;
  bool correction_detection = true;
  std::string memory_overflow_strategy = "auto-consolidate";
  bool flush_on_compact = true;
  bool flush_on_shutdown = true;
  uint32_t flush_min_turns = 6;
  std::string session_search_variant = "legacy";
  bool operator==(const PiMemoryConfig&) const = default;
};
PiMemoryConfig pi_memory_config_default();
nlohmann::ordered_json pi_memory_config_json(const PiMemoryConfig& c);
// The command argument: all fifteen keys with their types (extra keys ignored); the text
// names the first missing or mistyped key.
PiMemoryConfig pi_memory_config_from_json(const nlohmann::json& value);
// Forgiving: every missing or unusable value keeps its default. Fails only when the file
// cannot be read, is not JSON or is not an object.
PiMemoryConfig read_pi_memory_config(const std::filesystem::path& path);
// Strict: refuses unknown choices and character limits outside 1..1000000 before the file
// is read; keeps the file's other keys; runs under the file's edit lock.
void write_pi_memory_config(const std::filesystem::path& path, const PiMemoryConfig& c);

// The whole positive number of milliseconds in the environment variable, else `fallback`:
// tests drive the time limits with it instead of waiting minutes.
std::chrono::milliseconds pi_env_millis(const char* name, std::chrono::milliseconds fallback);

// pi_packages_list, pi_package_filters_set, pi_package_install/update/remove,
// pi_package_check_updates, pi_page_status, pi_supported_features,
// pi_memory_config_get/_set.
void register_pi_settings_commands(dispatch::Dispatcher& d);

}  // namespace tw::pi
