// Hermes's hook groups: the `hooks` block of ~/.hermes/config.yaml, a mapping from event
// name to a list of entries {matcher, command, timeout}, each entry one group with one
// command action. Hermes hooks exist only at user level: its family editor refuses other
// scopes before the file is touched. Blocking file work: run on the blocking pool.
#pragma once

#include <string_view>
#include <vector>

#include "agent_config/hooks/hooks.h"
#include "drivers/hermes/yaml.h"

namespace tw::hooks {

// The nine events Hermes runs hooks on; only pre_tool_call and post_tool_call keep a matcher.
bool hermes_hook_event_supported(std::string_view event);

// The `hooks` value of a document as a mapping: absent or null is empty, any other
// non-mapping is refused with Invalid "config.yaml 的 hooks 块不是 mapping".
hermes::YamlValue hermes_hooks_block(const hermes::YamlValue& hooks);

// Groups in block order, then list order. Items that are not an entry with a non-empty
// string `command` are skipped but keep their position in the ids.
std::vector<HookGroup> hermes_list_hook_groups();
// Appends the entry to its event's list (the list is made when absent).
HookGroup hermes_create_hook_group(const HookGroupInput& input);
// Replaces the entry in place, or moves it to the end of another event's list.
HookGroup hermes_update_hook_group(std::string_view id, const HookGroupInput& input);
// Removes the entry; an event left without entries is removed from the block.
void hermes_delete_hook_group(std::string_view id);

// The hook commands' editor of the block above; an edit in any scope but the user's is
// refused with "Hermes hooks 仅用户级(~/.hermes/config.yaml)".
HookFamilyEditor hermes_hook_editor();

}  // namespace tw::hooks
