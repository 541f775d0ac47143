// Claude Code's and Qoder's skills: their folders' listing and the deny switch.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_config/skills/skills.h"

namespace tw::claude {

namespace fs = std::filesystem;

// Claude Code's folders (family folder ".claude", or ".qoder" with `qoder`): the user's
// skills, the workspace's (with a root), the installed plugins' and, for Qoder, the
// shared ~/.agents/skills; in that order, nothing merged. Qoder's folders are scanned
// nested. Damaged settings files are logged and count as empty. Writes nothing.
std::vector<skills::SkillEntry> list_skills_in(const fs::path& home, const std::optional<fs::path>& root,
                                              bool qoder);
// The same under the user's home folder; none is Internal "home_dir unavailable".
std::vector<skills::SkillEntry> list_skills(const std::optional<fs::path>& root, bool qoder);

// The switch of the Claude-style families: "Skill({name})" added to or removed from the
// deny list of the scope's settings file (the workspace's settings.local.json for a
// workspace skill, which needs a root; the user's settings.json otherwise), under the
// file's edit lock. A missing file is created; a damaged one is the answer, untouched.
void set_skill_enabled_in(const fs::path& home, const std::optional<fs::path>& root, std::string_view name,
                                 skills::SkillScope scope, bool enabled, bool qoder);
void set_skill_enabled(const std::optional<fs::path>& root, std::string_view name, skills::SkillScope scope,
                              bool enabled, bool qoder);

}  // namespace tw::claude
