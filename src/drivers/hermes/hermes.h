// The Hermes integration: its agent built on the ACP driver, and Hermes's own
// configuration files in its home (~/.hermes), read afresh on every call and rewritten
// whole. config.yaml holds the model's API key and .env the provider keys, so new files
// and every backup are private to the user (0600), and each read-change-write of a file
// runs under that file's edit lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/hermes/yaml.h"
#include "dispatch/dispatcher.h"
#include "drivers/hermes/agent.h"
#include "drivers/hermes/components.h"
#include "drivers/hermes/detect.h"
#include "drivers/hermes/history.h"
#include "drivers/hermes/palette.h"
#include "store/providers.h"

namespace tw::hermes {

namespace fs = std::filesystem;

// ---- config.yaml

// ~/.hermes (cli_config_home for "hermes"); throws its error when there is no home.
fs::path hermes_home();
fs::path hermes_config_path();  // hermes_home()/config.yaml
fs::path hermes_env_path();     // hermes_home()/.env

// The document; an empty mapping when the file is missing or blank (or holds no document,
// only comments). Errors: Io with the system's text (invalid UTF-8 included), Invalid
// "config.yaml 解析失败: " + the parser's message.
YamlValue load_hermes_yaml(const fs::path& path);
// One top-level key's value; null when absent or the top level is not a mapping.
YamlValue hermes_yaml_get(const fs::path& path, std::string_view key);
// Sets one top-level key (null removes it: the last key moves into its place). Copies the
// file to config.yaml.bak first. Errors: those of loading, Invalid "config.yaml 顶层不是
// mapping", Io for the backup and the write, Internal for the emitter.
void hermes_yaml_set(const fs::path& path, std::string_view key, YamlValue value);

// One read-change-write of a top-level key under the file's edit lock. `change` gets the
// key's current value (null when absent) and answers the new one (null removes the key),
// or nothing to leave the file untouched. What `change` throws leaves the file untouched.
// `change` must not edit the same file itself (the lock is not re-entrant).
void hermes_yaml_update(const fs::path& path, std::string_view key,
                        const std::function<std::optional<YamlValue>(const YamlValue& current)>& change);

YamlValue hermes_config_read_key(std::string_view key);
void hermes_config_write_key(std::string_view key, YamlValue value);

// ---- .env

// A name of A-Z first, then A-Z, 0-9 or "_".
bool env_name_valid(std::string_view name);
// Replaces every line defining `name` (or appends one) and writes the file through the
// .env writer (backup, 0600; a value holding CR, LF or NUL is refused).
// Invalid "非法 env KEY: " + name for a name breaking the rule.
void env_file_set(const fs::path& path, std::string_view name, std::string_view value);
// Drops every line defining `name`; a missing file is left missing.
void env_file_unset(const fs::path& path, std::string_view name);
// The defined names in file order, duplicates included; never values.
std::vector<std::string> env_file_keys(const fs::path& path);
std::vector<std::string> hermes_env_keys();

// ---- the model provider Hermes starts with

// True when `model` has a non-blank `default` and either a non-blank `api_key` or one of
// `env_names` is a provider key variable Hermes knows.
bool hermes_model_block_ready(const YamlValue& model, const std::vector<std::string>& env_names);
// Whether Hermes has a usable model provider now; read errors count as "no". Never throws.
bool hermes_provider_configured();
// Replaces config.yaml's `model` block with the provider's OpenAI-compatible address, its
// key and the model (provider "custom"). Blank URL, key or model: nothing is done. The
// file is only rewritten when the block differs from what it holds. True when written.
bool hermes_write_model_block(const store::ModelProvider& provider, std::string_view model);
// A task's model "<provider id>/<model>" may start only with a provider that is still
// there and has an OpenAI-compatible address and a key; AppError::invalid with the reason
// otherwise. Hermes' own models (no provider before a "/") always may.
void check_hermes_launch_model(const std::vector<store::ModelProvider>& providers,
                               const std::optional<std::string>& model);

// ---- Hermes' own record of a session

// Opens `<hermes home>/state.db` and points the session at the provider model
// ("custom" provider, chat completions). Throws AppError: Io when the database cannot be
// opened or the statement fails, NotFound "hermes 会话不存在: {id}" when no row matched.
void hermes_set_session_model(const std::filesystem::path& state_db, const std::string& session_id,
                              const std::string& base_url, const std::string& model);

// ---- commands

// The nine configuration commands of the Hermes settings page.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::hermes
