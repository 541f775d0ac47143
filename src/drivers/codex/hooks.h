// Codex's hook groups: the `hooks` table of config.toml, edited for the hook-group
// commands. Included through codex.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/hooks/hooks.h"
#include "base/config_files/config_files.h"

namespace tw::hooks {

// Codex: the `hooks` table of config.toml (user file in the Codex home, project file
// .codex/config.toml under the workspace root). Every edit reads, changes and rewrites
// its file under the file's edit lock, keeping every line it does not change.

// JSON → TOML value; none for null (inside arrays and objects such entries are skipped).
// An unsigned number beyond the signed 64-bit range becomes a float.
std::optional<config_files::TomlValue> json_to_toml_value(const Json& value);
// One handler table: the members that are set, in the declared order, then the further
// members sorted by name.
config_files::TomlValue hook_action_to_toml(const HookAction& action);
// A TOML value as JSON: date-times as their TOML text, non-finite floats as null.
// Tables (inline or not) become objects.
Json toml_value_to_json(const config_files::TomlValue& value);
// Reads one handler table. Never fails: a field of the wrong type reads as absent (`type`
// as the empty text); other keys holding [sections] or arrays of tables are dropped.
HookAction hook_action_from_toml(const config_files::TomlValue& table);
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

// The Codex editor above as a family editor.
HookFamilyEditor codex_hook_editor();

}  // namespace tw::hooks
