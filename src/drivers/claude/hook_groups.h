// Hook groups in the Claude-style JSON settings files: Claude Code's and dsh's ".claude"
// folders and Qoder's ".qoder" ones (user settings.json; the project's settings.json and
// settings.local.json), listed, appended, replaced and removed in place; the read-only
// groups of Claude Code's managed settings; and the settings editor the hook commands
// use for those families. Ids are positions: an update or delete is refused when the
// file's hooks changed since this process last listed or wrote them, so a group moved by
// the CLI or a hand edit is never the one overwritten. Blocking file work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/hooks/group_body.h"
#include "agent_config/hooks/hooks.h"
#include "agent_config/hooks/settings_layout.h"

namespace tw::claude {

using hooks::HookGroupBody;

// <home or root>/<.qoder|.claude>/settings.json or settings.local.json. Internal
// "home_dir unavailable"; Invalid "项目范围需要激活工作区" for a project scope without a root.
std::filesystem::path hooks_settings_path(bool qoder, hooks::HookScope scope,
                                          const std::optional<std::filesystem::path>& root);

// The settings files' hooks layout (shared with Pi and plugins).
using hooks::hook_group_from_entry;
using hooks::hook_group_to_entry_json;
using hooks::hook_groups_from_value;

// User groups, then with a root the project's shared and local ones; an unreadable file
// logs "[hooks] read {path} failed: {error}" and lists nothing.
std::vector<hooks::HookGroup> list_settings_hook_groups(bool qoder, const std::optional<std::filesystem::path>& root);
// The group check first, then the file's read error, then the write.
hooks::HookGroup create_settings_hook_group(const std::filesystem::path& path, hooks::HookScope scope,
                                            const hooks::HookGroupInput& input);
// Takes the group out (claude_hooks_locate_group's errors) and appends the new one at the
// end of its event, with a new id. Invalid "钩子配置已被修改，请刷新后重试" when the file's
// hooks differ from what this process last listed or wrote.
hooks::HookGroup update_settings_hook_group(const std::filesystem::path& path, hooks::HookScope scope,
                                            std::string_view id, const hooks::HookGroupInput& input);
void delete_settings_hook_group(const std::filesystem::path& path, hooks::HookScope scope, std::string_view id);

// The managed settings' groups: scope user, source managed, not editable; none when the
// settings are absent or their hooks cannot be read (logged).
std::vector<hooks::HookGroup> managed_hook_groups(const std::vector<std::filesystem::path>& managed_paths);

// The groups of the enabled installed plugins, as `claude plugin list --available --json`
// (run in the workspace root, else this process's folder, with a time-out) lists them.
// Errors: the run's failure or time-out, Internal "parse plugin list: {}".
std::vector<hooks::HookGroup> claude_plugin_hook_groups(const std::filesystem::path& executable,
                                                        const std::optional<std::filesystem::path>& root);

// The hook commands' editor of the settings files: Qoder's folders with `qoder`; with
// `managed_paths` (Claude Code), the managed groups after the family's own; with
// `plugins` (Claude Code), then the enabled plugins' groups when the executable is found
// (a failure leaves them out).
hooks::HookFamilyEditor settings_hook_editor(bool qoder, std::vector<std::filesystem::path> managed_paths = {},
                                             bool plugins = false);

// The raw text of every family but Codex: the group's settings entry as pretty JSON; read
// back with Invalid "解析 JSON 失败: {}" for text that is not JSON.
hooks::HookRawTextCodec settings_raw_text_codec();

}  // namespace tw::claude
