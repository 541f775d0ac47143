// Codex skills: the folders holding a SKILL.md that Codex sees for a workspace (the Codex
// home, ~/.agents, the workspace's .codex and the cached plugins), listed for the skills
// page and the palette, and the name index a turn uses to attach mentioned skills.
// Included through codex.h.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tw::codex {

namespace fs = std::filesystem;

enum class SkillEntryScope { kUser, kProject, kPlugin };

// One listed skill.
struct SkillEntry {
  std::string id;  // "<user|workspace|plugin>|<SKILL.md path>"
  std::string name;
  std::string description;
  SkillEntryScope scope = SkillEntryScope::kUser;
  std::optional<std::string> plugin;
  std::optional<SkillEntryScope> plugin_scope;  // always none for Codex
  std::string origin_path;  // the SKILL.md path
  bool enabled = true;
  bool operator==(const SkillEntry&) const = default;
};
// id, name, description, scope ("user", "project", "plugin"), plugin, pluginScope,
// originPath, enabled.
nlohmann::ordered_json skill_entry_to_json(const SkillEntry& entry);

// The skills of one folder: each sub-folder (not hidden, not a link) holding a SKILL.md,
// in name order. A plugin skill is named "<plugin>:<name>". A folder that is missing
// gives nothing; one that cannot be listed is logged and gives nothing.
std::vector<SkillEntry> scan_codex_skill_dir(const fs::path& dir, SkillEntryScope scope,
                                             const std::optional<std::string>& plugin);
// The name of a SKILL.md: its front matter's `name:` (trimmed, quotes stripped), else
// `folder_name`.
std::string codex_skill_name(std::string_view skill_md_text, std::string_view folder_name);

// <codex home>/skills, ~/.agents/skills, <workspace>/.codex/skills, then the plugins' skills;
// not de-duplicated. Throws codex_home_dir's error.
std::vector<SkillEntry> list_codex_skills(const std::optional<fs::path>& workspace_root);
// The same with the homes given (`user_home` none: no ~/.agents folder).
std::vector<SkillEntry> list_codex_skills_in(const fs::path& codex_home, const std::optional<fs::path>& user_home,
                                             const std::optional<fs::path>& workspace_root);

// Name → SKILL.md path; a later entry of the same name wins, so a workspace skill
// overrides a user one.
std::map<std::string, std::string> index_codex_skills(const std::vector<SkillEntry>& entries);

}  // namespace tw::codex
