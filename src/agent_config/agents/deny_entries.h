// The on/off switch of Claude Code's and Qoder's skills and sub-agents: an item is off
// exactly when its entry ("Skill(name)", "Agent(name)", "Agent(plugin:name)") stands as a
// string in `permissions` → `deny` of the settings file of its scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tw::agents {

std::string skill_deny_entry(std::string_view skill);
std::string agent_deny_entry(std::string_view agent, const std::optional<std::string>& plugin);

// Adds the entry once, making the root, `permissions` and `deny` what they must be (a
// `deny` that is not an array becomes the one-entry array).
void edit_permissions_deny(nlohmann::json& settings, std::string_view entry);
// Removes every string equal to the entry; creates nothing.
void remove_denied_entry(nlohmann::json& settings, std::string_view entry);
// Whether the entry stands in `permissions` → `deny` as a string.
bool is_denied(const nlohmann::json& settings, std::string_view entry);

// One edit of a settings file: read, switch the entry, write, under the file's edit lock
// (a rewrite by the CLI meanwhile restarts the edit instead of being overwritten). The
// reader's and writer's errors are the answer; nothing is written after a failed read.
void set_denied_in_file(const std::filesystem::path& file, std::string_view entry, bool denied);

}  // namespace tw::agents
