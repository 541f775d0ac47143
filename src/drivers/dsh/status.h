// The installed dsh: version, folders, web-profile plugins and features.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tw::dsh {

using Json = nlohmann::json;

// The first white-space separated word that, from its first digit, with trailing
// characters other than letters, digits and "." removed, contains a "." ("dsh/0.4.2" ->
// "0.4.2").
std::optional<std::string> parse_version_token(std::string_view text);

struct DshStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> resolved_path;
  std::string dsh_home;
  std::string profile_dir;
};
std::filesystem::path dsh_profile_dir(const std::filesystem::path& dsh_home);
// `exe` none: not installed. "--version" is given `version_timeout` before its group is
// killed and the version left unknown.
DshStatus dsh_page_status(const std::filesystem::path& dsh_home, const std::optional<std::filesystem::path>& exe,
                          std::chrono::milliseconds version_timeout = std::chrono::seconds(10));
// The Part's field order: the page's answer is written as it stands.
nlohmann::ordered_json dsh_status_to_json(const DshStatus& status);

struct DshPlugin {
  std::string name;
  std::string version;
  bool is_bundle = false;
  bool operator==(const DshPlugin&) const = default;
};
// From the web profile's package.json, sorted by name; none without the file. Io
// "读取 {path} 失败: ..." / Invalid "{path} 不是有效 JSON: ..." for a file that does not read.
std::vector<DshPlugin> dsh_installed_plugins(const std::filesystem::path& dsh_home);
Json dsh_plugins_to_json(const std::vector<DshPlugin>& plugins);
// The three features (mcp, skills, memory) with their state.
nlohmann::ordered_json dsh_features(const std::vector<DshPlugin>& installed);

// "plugin --profile web <operation> <package>"; Invalid "非法插件包名: ..." for an empty
// name or one that starts with "-" (it would be read as an option).
std::vector<std::string> dsh_plugin_argv(std::string_view operation, std::string_view package);
// The message of a failed run: the tails of both streams, else the exit code.
std::string dsh_plugin_error_text(std::string_view operation, std::string_view err, std::string_view out,
                                  std::optional<int> code);
inline constexpr std::chrono::milliseconds kDshPluginTimeout = std::chrono::minutes(10);
// Runs one plugin command to its end (blocking). One at a time: a second one started
// meanwhile is refused. Past `timeout` the run's group is killed and it fails.
void dsh_plugin_command(std::string_view operation, std::string_view package, const std::filesystem::path& exe,
                        std::chrono::milliseconds timeout = kDshPluginTimeout);

}  // namespace tw::dsh
