// Application settings (the `settings` key-value table) and the typed settings built on
// it: the default family and CLI paths, environment variables, sharing, auto-archive and
// the on/off switches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.h"
#include "store/enums.h"

namespace tw::store {

std::optional<std::string> get_setting(Conn& c, std::string_view key);
void set_setting(Conn& c, std::string_view key, std::string_view value);
void set_or_delete_setting(Conn& c, std::string_view key, const std::optional<std::string>& value);

CliKind get_cli_kind(Conn& c);
void set_cli_kind(Conn& c, CliKind kind);
std::optional<std::string> get_cli_path(Conn& c, CliKind kind);
void set_cli_path(Conn& c, CliKind kind, const std::optional<std::string>& path);

struct EnvVar {
  std::string key;
  std::string value;
  bool operator==(const EnvVar&) const = default;
};
std::string env_var_to_json(const EnvVar& v);
bool is_valid_env_key(std::string_view key);
std::vector<EnvVar> sanitize_env_vars(std::vector<EnvVar> vars);
// Values are sealed at rest (names are not); reading opens them, and a value written in
// the clear by an earlier version reads as it is.
std::vector<EnvVar> get_env_vars(Conn& c);
void set_env_vars(Conn& c, std::vector<EnvVar> vars);
// Seals the values an earlier version stored in the clear (run at every start).
void seal_plain_env_vars(Conn& c);

struct ShareConfig {
  std::string server_url;
  std::string access_key;
};
ShareConfig get_share_config(Conn& c);

struct AutoArchiveConfig {
  bool enabled = true;
  uint32_t count = 7;
  std::string unit = "days";
  bool operator==(const AutoArchiveConfig&) const = default;
};
AutoArchiveConfig get_auto_archive_config(Conn& c);
void set_auto_archive_config(Conn& c, const AutoArchiveConfig& config);

bool get_keepalive_on_screen_off(Conn& c);
void set_keepalive_on_screen_off(Conn& c, bool on);
bool get_account_usage_enabled(Conn& c);
void set_account_usage_enabled(Conn& c, bool on);
bool get_code_checkpoints_enabled(Conn& c);
void set_code_checkpoints_enabled(Conn& c, bool on);
bool get_example_workspace_seeded(Conn& c);
void set_example_workspace_seeded(Conn& c, bool on);

}  // namespace tw::store
