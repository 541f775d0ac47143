// Skill folders across families: the listing Claude Code, Qoder and Pi share, the deny
// switch in their settings files, a new Codex skill from its template, and the removal of
// a Hermes skill folder. Families with listings of their own hand their entries over as
// `SkillEntry` values. Other rooms include this header.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// Claude Code's folders (family folder ".claude", or ".qoder" with `qoder`): the user's
// skills, the workspace's (with a root), the installed plugins' and, for Qoder, the
// shared ~/.agents/skills; in that order, nothing merged. Qoder's folders are scanned
// nested. Damaged settings files are logged and count as empty. Writes nothing.
std::vector<SkillEntry> list_claude_skills_in(const fs::path& home, const std::optional<fs::path>& root,
                                              bool qoder);
// The same under the user's home folder; none is Internal "home_dir unavailable".
std::vector<SkillEntry> list_claude_skills(const std::optional<fs::path>& root, bool qoder);

// Hermes: the flat skill folders under <hermes home>/skills, every one a user skill.
std::vector<SkillEntry> list_hermes_skills(const fs::path& hermes_home);

// The switch of the Claude-style families: "Skill({name})" added to or removed from the
// deny list of the scope's settings file (the workspace's settings.local.json for a
// workspace skill, which needs a root; the user's settings.json otherwise), under the
// file's edit lock. A missing file is created; a damaged one is the answer, untouched.
void set_claude_skill_enabled_in(const fs::path& home, const std::optional<fs::path>& root, std::string_view name,
                                 SkillScope scope, bool enabled, bool qoder);
void set_claude_skill_enabled(const std::optional<fs::path>& root, std::string_view name, SkillScope scope,
                              bool enabled, bool qoder);

// A new user skill under <codex home>/skills: the name is checked, the folder named by
// its words joined with "-" in lower case, created only when nothing stands there, and
// its SKILL.md written from the template. Name and description are quoted in the front
// matter when their plain form would read back as something else. Answers the folder.
std::string create_codex_skill_dir(const fs::path& codex_home, std::string_view name, std::string_view description);

// Removes the folder `name` inside `root` with everything in it, after checking the name
// and that the folder, links resolved, lies inside the root.
void delete_skill_dir(const fs::path& root, std::string_view name);

}  // namespace tw::skills
