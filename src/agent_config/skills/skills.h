// Skill records across families, the reads their listings share, and the removal of a
// skill folder inside its root. Each family's listing, switch and template live in its
// room and hand their entries over as `SkillEntry` values. Other rooms include this header.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/palette/entry.h"

namespace tw::skills {

namespace fs = std::filesystem;

using palette::SkillScope;
// "user", "workspace", "plugin"; anything else is none.
std::optional<SkillScope> skill_scope_from_name(std::string_view name);

// One listed skill; the JSON keys follow the field order.
struct SkillEntry {
  std::string id;  // "{scope}|{originPath}" for the entries the shared scanner finds
  std::string name;
  std::string description;
  SkillScope scope = SkillScope::kUser;
  std::optional<std::string> plugin;
  std::optional<std::string> plugin_scope;  // "project" or "user", plugin skills of the Claude-style listing only
  std::string origin_path;                  // the SKILL.md
  bool enabled = true;
  bool operator==(const SkillEntry&) const = default;
};
nlohmann::ordered_json skill_entry_to_json(const SkillEntry& e);
// An array of entries as JSON text, invalid UTF-8 replaced.
std::string skill_entries_json_text(const std::vector<SkillEntry>& entries);

// A scanned skill as an entry of the scope given: enabled, no plugin scope.
SkillEntry skill_entry_from_scan(const palette::PaletteEntry& found, SkillScope scope);

// Off exactly when "Skill({name})" stands in `permissions` → `deny` of the governing
// settings: the workspace's local settings for a workspace skill, the user's otherwise.
bool is_skill_enabled(const SkillEntry& e, const nlohmann::json& user, const nlohmann::json& workspace_local);
// Whether a key of `enabledPlugins` whose part before "@" is `plugin` is true in `first`,
// or failing that in `second`.
bool lookup_enabled_plugin(std::string_view plugin, const nlohmann::json& first, const nlohmann::json& second);

// A settings file as the listings use it: a damaged one is logged and counts as nothing.
nlohmann::json read_skill_settings(const std::optional<fs::path>& file);
// The user's home folder; none is Internal "home_dir unavailable".
fs::path skill_home();
// The scanned skills as entries of `scope`, appended to `out`.
void append_scanned_skills(std::vector<SkillEntry>& out, const std::vector<palette::PaletteEntry>& found,
                           SkillScope scope);

// Removes the folder `name` inside `root` with everything in it, after checking the name
// and that the folder, links resolved, lies inside the root.
void delete_skill_dir(const fs::path& root, std::string_view name);

}  // namespace tw::skills
