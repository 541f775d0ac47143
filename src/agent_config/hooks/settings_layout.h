// The hooks layout of the Claude-style JSON settings files, which Qoder, dsh, Pi and the
// hook declarations of plugins share: "hooks" maps event names to arrays of entries, each
// entry an optional "matcher" and "hooks", its actions. Also the read-only groups that
// plugins declare in their folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/hooks/group_body.h"
#include "agent_config/hooks/hooks.h"

namespace tw::hooks {

// {"hooks": actions, "matcher" when set}, keys in byte order. Internal
// "序列化动作列表失败: {}" when an action cannot be written.
Json hook_group_to_entry_json(const std::vector<HookAction>& actions, const std::optional<std::string>& matcher);
// A non-text matcher is dropped; a "hooks" that is not an array of actions fails with
// Invalid "解析动作列表失败: {}"; a value that is not an object is an empty body.
HookGroupBody hook_group_from_entry(const Json& entry);
// Events in byte order, entries in array order, ids "{source key}::{event}::{position}";
// the first malformed entry fails the call.
std::vector<HookGroup> hook_groups_from_value(const Json& value, HookScope scope, const HookSource& source, bool editable);

// "name@market" as (name, market); without "@" the whole text and "".
std::pair<std::string, std::string> split_plugin_id(std::string_view id);

// An installed plugin: its folder and its name.
struct PluginRef {
  std::filesystem::path folder;
  std::string name;
};
// The groups each plugin declares in hooks/hooks.json, else in its manifest (`manifest`,
// inside the plugin's folder): scope user, source plugin, not editable. A plugin whose declaration cannot be read or
// parsed is logged ("[hooks] read plugin {name} hooks failed: {error}") and skipped.
std::vector<HookGroup> plugin_hook_groups(const std::vector<PluginRef>& plugins, const std::filesystem::path& manifest);

}  // namespace tw::hooks
