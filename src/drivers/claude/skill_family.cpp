// Claude Code's and Qoder's skill folders and the deny switch in their settings files.
#include "drivers/claude/skill_family.h"

#include <nlohmann/json.hpp>

#include "agent_config/agents/deny_entries.h"
#include "agent_config/palette/palette.h"
#include "base/core/core.h"
#include "drivers/claude/plugin_listing.h"

namespace tw::claude {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using skills::SkillScope;

std::vector<skills::SkillEntry> list_skills_in(const fs::path& home, const std::optional<fs::path>& root,
                                              bool qoder) {
  const std::string dir = qoder ? ".qoder" : ".claude";
  const fs::path family = home / dir;
  std::optional<fs::path> project;
  if (root) project = *root / dir;
  std::vector<skills::SkillEntry> out;
  skills::append_scanned_skills(out, palette::scan_skill_dirs(family / "skills", std::nullopt, SkillScope::kUser, qoder), SkillScope::kUser);
  if (project) {
    skills::append_scanned_skills(out, palette::scan_skill_dirs(*project / "skills", std::nullopt, SkillScope::kWorkspace, qoder),
           SkillScope::kWorkspace);
  }
  skills::append_scanned_skills(out, palette::scan_plugin_skills(family / "plugins" / "cache", std::nullopt, kPluginManifest), SkillScope::kPlugin);
  if (qoder) {
    skills::append_scanned_skills(out, palette::scan_skill_dirs(home / ".agents" / "skills", std::nullopt, SkillScope::kUser, true),
           SkillScope::kUser);
  }
  Json user = skills::read_skill_settings(family / "settings.json");
  Json shared = project ? skills::read_skill_settings(*project / "settings.json") : Json();
  Json local = project ? skills::read_skill_settings(*project / "settings.local.json") : Json();
  for (auto& e : out) {
    e.enabled = skills::is_skill_enabled(e, user, local);
    if (e.scope == SkillScope::kPlugin && e.plugin) {
      e.plugin_scope = skills::lookup_enabled_plugin(*e.plugin, shared, local) ? "project" : "user";
    }
  }
  return out;
}

std::vector<skills::SkillEntry> list_skills(const std::optional<fs::path>& root, bool qoder) {
  return list_skills_in(skills::skill_home(), root, qoder);
}

void set_skill_enabled_in(const fs::path& home, const std::optional<fs::path>& root, std::string_view name,
                                 SkillScope scope, bool enabled, bool qoder) {
  const std::string dir = qoder ? ".qoder" : ".claude";
  fs::path file;
  if (scope == SkillScope::kWorkspace) {
    if (!root) throw AppError::invalid("workspace required for workspace skill");
    file = *root / dir / "settings.local.json";
  } else {
    file = home / dir / "settings.json";
  }
  agents::set_denied_in_file(file, agents::skill_deny_entry(name), !enabled);
}

void set_skill_enabled(const std::optional<fs::path>& root, std::string_view name, SkillScope scope,
                              bool enabled, bool qoder) {
  set_skill_enabled_in(skills::skill_home(), root, name, scope, enabled, qoder);
}

}  // namespace tw::claude
