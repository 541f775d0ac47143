// Hook groups of every agent family, as the hooks settings page lists and edits them: the
// family-neutral records (group, input, scope, source), the group id and the check a
// group passes before any family's editor writes it. Also the Codex editor of the hook
// tables in config.toml, and the commands of the hooks settings built so far.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "claude/claude.h"
#include "config_files/toml_doc.h"
#include "dispatch/dispatch.h"

namespace tw::hooks {

using Json = nlohmann::json;
// One handler of a group; the same record in every family's files.
using HookAction = claude::HookAction;
// Which configuration file of a family a group belongs to.
using HookScope = claude::HookScope;

// "user", "projectShared", "projectLocal".
std::string_view hook_scope_name(HookScope scope);
// Only the three names above, compared exactly; AppError::invalid otherwise.
HookScope hook_scope_from_name(std::string_view name);

// Where a listed group was found.
struct HookSource {
  enum class Kind { kUser, kProjectShared, kProjectLocal, kManaged, kPlugin };
  Kind kind = Kind::kUser;
  std::string plugin;  // kPlugin only
  bool operator==(const HookSource&) const = default;
};
// The source named like a settings scope.
HookSource hook_source_of_scope(HookScope scope);
// "user", "project_shared", "project_local", "managed" or "plugin_<name>": the first part
// of every group id.
std::string hook_source_key(const HookSource& source);

// "<source key>::<event>::<position>". Positional: removing a group renumbers the later
// groups of its event, so an id is meaningful only until the next change of its file.
struct HookGroupId {
  std::string source_key;
  std::string event;
  uint64_t index = 0;
  bool operator==(const HookGroupId&) const = default;
};
std::string format_hook_group_id(std::string_view source_key, std::string_view event, uint64_t index);
// Exactly three parts; the third digits only (one leading "+" allowed), within 64 bits.
// AppError::invalid "非法 id: {id}" otherwise.
HookGroupId parse_hook_group_id(std::string_view id);

// A group as the front end submits it to create or update.
struct HookGroupInput {
  std::string event;
  std::optional<std::string> matcher;
  std::vector<HookAction> actions;
  bool operator==(const HookGroupInput&) const = default;
};

// One group of a listing, and the answer of create and update.
struct HookGroup {
  std::string id;
  std::string event;
  std::optional<std::string> matcher;
  std::vector<HookAction> actions;
  HookScope scope = HookScope::kUser;
  HookSource source;
  bool editable = true;
  bool operator==(const HookGroup&) const = default;
};

// Checks a group before it is written; AppError::invalid with "event 不能为空",
// "至少需要一个动作", or the message of the first action lacking its required field. Blank
// means empty after trimming Unicode white space; values are never changed.
void validate_hook_group(std::string_view event, const std::vector<HookAction>& actions);

// JSON forms. Reading refuses a value of the wrong kind (AppError::invalid naming the
// member); null reads as absent for every optional member.
HookAction hook_action_from_json(const Json& value);
// An object with `event` and `actions` ("missing field `{}`" when absent) and an optional
// `matcher`, or an array holding them in that order.
HookGroupInput hook_group_input_from_json(const Json& value);
using OrderedJson = nlohmann::ordered_json;
// type, the other members that are set in declared order, then the further keys by name:
// the order replies to the front end carry.
OrderedJson hook_action_to_ordered_json(const HookAction& action);
// kind, then name for a plugin.
OrderedJson hook_source_to_json(const HookSource& source);
// id, event, matcher (only when present), actions, scope, source, editable.
OrderedJson hook_group_to_json(const HookGroup& group);

// ---------------------------------------------------------------------------------------
// Codex: the `hooks` table of config.toml (user file in the Codex home, project file
// .codex/config.toml under the workspace root). Every edit reads, changes and rewrites
// its file under the file's edit lock, keeping every line it does not change.

// JSON → TOML value; none for null (inside arrays and objects such entries are skipped).
// An unsigned number beyond the signed 64-bit range becomes a float.
std::optional<config_files::TomlValue> json_to_toml_value(const Json& value);
// One handler table: the members that are set, in the declared order, then the further
// members sorted by name.
config_files::TomlValue hook_action_to_toml(const HookAction& action);
// One group table: `matcher` when given (also an empty one), then `hooks`.
config_files::TomlValue codex_hook_group_to_toml(const std::optional<std::string>& matcher,
                                                 const std::vector<HookAction>& actions);
// The groups of one document (a `hooks` table of arrays of tables); never fails.
std::vector<HookGroup> codex_hook_groups_of(const config_files::TomlDocument& doc, HookScope scope);

// The file of the scope. AppError::invalid "Codex 不支持仅本机项目钩子" (projectLocal),
// "项目范围需要激活工作区" (projectShared without a root); codex_home_dir's error.
std::filesystem::path codex_hooks_config_path(HookScope scope,
                                              const std::optional<std::filesystem::path>& workspace_root);
// User file first, then the project file. A file that cannot be read or parsed is logged
// and lists nothing. Fails only when the Codex home cannot be determined.
std::vector<HookGroup> list_codex_hook_groups(const std::optional<std::filesystem::path>& workspace_root);
HookGroup create_codex_hook_group(HookScope scope, const std::optional<std::filesystem::path>& workspace_root,
                                  const HookGroupInput& input);
// A changed event moves the group to the end of the new event's array (the id changes);
// otherwise it is changed in place and handler sections keep their comments when the
// handler count is unchanged.
HookGroup update_codex_hook_group(HookScope scope, const std::optional<std::filesystem::path>& workspace_root,
                                  std::string_view id, const HookGroupInput& input);
void delete_codex_hook_group(HookScope scope, const std::optional<std::filesystem::path>& workspace_root,
                             std::string_view id);

// Document-only steps of the edits above (nothing is read or written).
// Appends the group; returns its index. AppError::invalid when `hooks` is not a table or
// `hooks.<event>` not an array of tables.
uint64_t codex_append_hook_group(config_files::TomlDocument& doc, const HookGroupInput& input);
// Removes the group the id names; AppError::not_found when it is not there.
void codex_remove_hook_group(config_files::TomlDocument& doc, const HookGroupId& id);

// ---------------------------------------------------------------------------------------
// Commands

// get_managed_disable_all_hooks. `managed_paths` lists where the managed settings may be
// (Claude Code's own places unless a test gives others).
void register_commands(dispatch::Dispatcher& d,
                       std::function<std::vector<std::filesystem::path>()> managed_paths = {});

}  // namespace tw::hooks
