// One hook handler and the scope of the file that holds its group: the record every
// family's hook editor reads and writes, whatever the family's file format, and its JSON
// forms. Included through hooks.h; the drivers that keep hook files use it directly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/json_box.h"

namespace tw::hooks {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One handler of a group; the same record in every family's files, with the field names
// of a Claude `settings.json` handler. Handler types are "command", "http", "prompt",
// "agent" and "mcp_tool"; which fields each type needs is checked by the editors, never
// when reading.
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
  std::optional<json::Box> input;
  // Keys of the handler that are none of the above, carried along unchanged.
  std::map<std::string, json::Box> other;
  bool operator==(const HookAction&) const = default;
};

// Which configuration file of a family a group belongs to.
enum class HookScope { kUser, kProjectShared, kProjectLocal };

// Reading refuses a value of the wrong kind (AppError::invalid naming the member); null
// reads as absent for every optional member.
HookAction hook_action_from_json(const Json& value);
// type, the other members that are set in declared order, then the further keys by name:
// the order replies to the front end carry. The one JSON form of a handler: a settings
// file that keeps its keys sorted takes it as a Json (the same members, sorted).
OrderedJson hook_action_to_ordered_json(const HookAction& action);

}  // namespace tw::hooks
