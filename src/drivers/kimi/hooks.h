// Kimi Code hooks: the `[[hooks]]` tables of <kimi home>/config.toml and their hook-group
// form. Edits touch only the table they address; every other byte of the file stays.
// Included through drivers/kimi/kimi.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_config/hooks/hooks.h"
#include "base/config_files/toml_doc.h"

namespace tw::kimi {

struct KimiHookEntry {
  std::string event;
  std::optional<std::string> matcher;
  std::string command;
  std::optional<uint32_t> timeout;
  bool operator==(const KimiHookEntry&) const = default;
};

// The entries of a document with, for each, the index of its table in the array.
struct KimiHookTable {
  KimiHookEntry entry;
  size_t table_index = 0;
};
std::vector<KimiHookTable> read_kimi_hook_tables(const config_files::TomlDocument& doc);
std::vector<KimiHookEntry> read_kimi_hook_entries(const config_files::TomlDocument& doc);
// Replaces every [[hooks]] table by the entries (none: no `hooks` key) and writes the file.
void write_kimi_hook_entries(const std::filesystem::path& path, config_files::TomlDocument& doc,
                             const std::vector<KimiHookEntry>& entries);

std::filesystem::path kimi_config_toml_path();
std::vector<KimiHookEntry> kimi_list_hook_groups();
// Returns the new entry's position.
size_t kimi_create_hook_group(const KimiHookEntry& entry);
// `event` is the event of the id the caller holds: when the entry at `position` has
// another one, the file changed since it was listed and nothing is written.
void kimi_update_hook_group(size_t position, const std::string& event, const KimiHookEntry& entry);
void kimi_delete_hook_group(size_t position, const std::string& event);

// The hook-group form: ids "kimi::<event>::<n>", user scope, one command action.
std::vector<hooks::HookGroup> kimi_hook_groups(const std::vector<KimiHookEntry>& entries);
// None when the group has no action (the file is then left unchanged).
std::optional<KimiHookEntry> kimi_hook_entry_from_group(const hooks::HookGroupInput& group);

// The hook commands' editor of config.toml: every scope edits the user's file; a group
// whose first action has no command is refused ("至少需要一个动作", "command 类型必须填写
// command 字段") before anything is written.
hooks::HookFamilyEditor kimi_hook_editor();

}  // namespace tw::kimi
