// Hook groups of every agent family, as the hooks settings page lists and edits them: the
// family-neutral records (group, input, scope, source), the group id and the check a
// group passes before any family's editor writes it. Also the Codex editor of the hook
// tables in config.toml, and the commands of the hooks settings built so far.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/hooks/hook_action.h"
#include "base/config_files/toml_doc.h"
#include "base/json/json.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "store/enums.h"

namespace tw::hooks {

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

// JSON forms (a handler's own are in hook_action.h). Reading refuses a value of the wrong
// kind (AppError::invalid naming the member); null reads as absent for every optional member.
// An object with `event` and `actions` ("missing field `{}`" when absent) and an optional
// `matcher`, or an array holding them in that order.
HookGroupInput hook_group_input_from_json(const Json& value);
// kind, then name for a plugin.
OrderedJson hook_source_to_json(const HookSource& source);
// id, event, matcher (only when present), actions, scope, source, editable.
OrderedJson hook_group_to_json(const HookGroup& group);

// ---------------------------------------------------------------------------------------
// Commands

// get_managed_disable_all_hooks. `managed_disable_all_hooks` reads whether the managed
// settings turn every hook off; it runs on the blocking pool. The managed settings file is
// Claude Code's own, so the application hands its reader down; it must be set.
void register_commands(dispatch::Dispatcher& d, std::function<bool()> managed_disable_all_hooks);

// One family's hook editor, as the hook-group commands call it on the blocking pool; a
// root is the workspace folder when one is open. `changed` runs after each successful
// edit, on the command's own thread (caches and reusable processes that depend on hooks
// become stale).
struct HookFamilyEditor {
  using Root = std::optional<std::filesystem::path>;
  std::function<std::vector<HookGroup>(const Root& root)> list;
  std::function<HookGroup(HookScope scope, const Root& root, const HookGroupInput& input)> create;
  std::function<HookGroup(HookScope scope, const Root& root, std::string_view id, const HookGroupInput& input)>
      update;
  std::function<void(HookScope scope, const Root& root, std::string_view id)> remove;
  std::function<void(dispatch::App& app)> changed;
};
using HookEditors = std::map<store::CliKind, HookFamilyEditor>;

// list_hook_groups, create_hook_group, update_hook_group, delete_hook_group. A family
// without an editor is refused with "钩子设置本期不支持 {family}" (OpenCode keeps no hooks).
void register_hook_group_commands(dispatch::Dispatcher& d, std::shared_ptr<const HookEditors> editors);

}  // namespace tw::hooks
