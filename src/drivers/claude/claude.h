// The Claude Code driver: runs Claude Code and Qoder tasks as one long-lived stream-JSON
// CLI process per task. Pure pieces (command lines, input lines, output mapping, background
// task rules, workflow and transcript readers, hook settings) are free functions; the live
// processes belong to one ClaudeDriver, which the application keeps for its whole life.
// The concepts live in the headers below; this one adds the Claude-style hook settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "drivers/claude/agent.h"
#include "drivers/claude/background.h"
#include "drivers/claude/driver.h"
#include "drivers/claude/launch.h"
#include "drivers/claude/oneshot.h"
#include "drivers/claude/process.h"
#include "drivers/claude/session_files.h"
#include "drivers/claude/wire.h"

namespace tw::config_files {
class TomlValue;
}

namespace tw::claude {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using session::DisplayEvent;
using store::CliKind;
using store::PermissionMode;

// ---------------------------------------------------------------------------------------
// Claude-style hook settings

// One hook handler, with the field names of a Claude `settings.json` handler. Handler
// types are "command", "http", "prompt", "agent" and "mcp_tool"; which fields each type
// needs is checked by the editors, never when reading.
struct HookAction {
  std::string type;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> command_windows;  // "commandWindows"
  std::optional<std::string> shell;
  std::optional<uint32_t> timeout;
  std::optional<std::string> status_message;  // "statusMessage"
  std::optional<bool> async;
  std::optional<bool> async_rewake;  // "asyncRewake"
  std::optional<std::string> if_condition;  // "if"
  std::optional<std::string> url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::vector<std::string>> allowed_env_vars;  // "allowedEnvVars"
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::string> server;
  std::optional<std::string> tool;
  std::optional<Json> input;
  // Keys of the handler that are none of the above, carried along unchanged.
  std::map<std::string, Json> other;
  bool operator==(const HookAction&) const = default;
};

// A TOML value as JSON: date-times as their TOML text, non-finite floats as null.
// Tables (inline or not) become objects.
Json toml_value_to_json(const config_files::TomlValue& value);
// Reads one handler table. Never fails: a field of the wrong type reads as absent (`type`
// as the empty text); other keys holding [sections] or arrays of tables are dropped.
HookAction hook_action_from_toml(const config_files::TomlValue& table);
// The handler as a settings.json object: the fields that are present, then the other keys.
Json hook_action_to_json(const HookAction& action);

enum class HookScope { kUser, kProjectShared, kProjectLocal };
// Removes the group `group_id` ("source::event::position") from a settings value.
void claude_hooks_locate_group(Json& settings, HookScope scope, std::string_view group_id);
// The managed settings (the first of `paths` that exists), or nothing.
std::optional<Json> read_claude_managed_settings(const std::vector<fs::path>& paths);
std::vector<fs::path> claude_managed_settings_paths();
bool managed_disable_all_hooks(const std::vector<fs::path>& paths);

}  // namespace tw::claude
