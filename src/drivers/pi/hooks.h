// Pi's hook groups for the pi-hooks package: the "hooks" key of Pi's user and project
// settings files (the files that also list Pi's packages), narrowed to the events and
// command actions the package runs. Every edit rewrites the file under its edit lock and
// keeps every other key.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_config/hooks/hooks.h"

namespace tw::pi {

// The nine events of pi-hooks, in their order.
const std::vector<std::string_view>& pi_hook_events();

// AppError::invalid: "{package} 不支持事件：{event}", "至少需要一个动作",
// "{package} 目前只支持 command 动作", "command 动作必须填写 command 字段".
void validate_pi_hook_group(const hooks::HookGroupInput& input);

// user: <agent home>/settings.json; projectShared: <root>/.pi/settings.json ("项目范围需要
// 激活工作区" without a root); projectLocal: refused.
std::filesystem::path pi_hooks_settings_path(hooks::HookScope scope, const std::optional<std::filesystem::path>& root,
                                             const std::filesystem::path& agent_home);

// The groups of one settings file tagged with `scope`; a file that cannot be read, or
// whose "hooks" is not an object, is logged and gives none.
std::vector<hooks::HookGroup> read_pi_settings_hook_groups(const std::filesystem::path& path, hooks::HookScope scope);

// User groups, then (with a root) the project's.
std::vector<hooks::HookGroup> list_pi_hook_groups(const std::optional<std::filesystem::path>& root,
                                                  const std::filesystem::path& agent_home);
hooks::HookGroup create_pi_hook_group(hooks::HookScope scope, const std::optional<std::filesystem::path>& root,
                                      const std::filesystem::path& agent_home, const hooks::HookGroupInput& input);
// Same event: replaced in place; another event: removed and appended there (the id changes).
hooks::HookGroup update_pi_hook_group(hooks::HookScope scope, const std::optional<std::filesystem::path>& root,
                                      const std::filesystem::path& agent_home, std::string_view id,
                                      const hooks::HookGroupInput& input);
void delete_pi_hook_group(hooks::HookScope scope, const std::optional<std::filesystem::path>& root,
                          const std::filesystem::path& agent_home, std::string_view id);

// The hook commands' editor of the files above, in Pi's agent home under HOME.
hooks::HookFamilyEditor pi_hook_editor();

}  // namespace tw::pi
