// Kimi Code skills (the user's and the workspace's skill folders and the enabled plugins'
// skills) and the Kimi Code slash-command palette. Included through drivers/kimi/kimi.h.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/palette/palette.h"
#include "drivers/kimi/plugins/plugins.h"

namespace tw::kimi {

struct KimiSkill {
  std::string id;  // "<scope>|<markdown path>"
  std::string name;
  std::string description;
  std::string origin_path;
  std::optional<std::string> plugin;
  bool enabled = true;
  palette::SkillScope scope = palette::SkillScope::kUser;
  bool operator==(const KimiSkill&) const = default;
};

// A root and at most eight levels of folders below it are read.
inline constexpr int kKimiSkillMaxDepth = 9;

std::vector<KimiSkill> list_kimi_skills(const std::optional<fs::path>& workspace);
std::vector<KimiSkill> scan_kimi_skills(const fs::path& home, const std::optional<fs::path>& workspace,
                                        const std::vector<InstalledEntry>& plugins);
void walk_kimi_skill_dir(const fs::path& dir, palette::SkillScope scope, const std::optional<std::string>& plugin,
                         int depth, bool loose_files, std::vector<KimiSkill>& out);
void read_kimi_skill(const fs::path& file, const std::string& fallback_name, palette::SkillScope scope,
                     const std::optional<std::string>& plugin, std::vector<KimiSkill>& out);
// The front matter's `name:` (trimmed, quotes stripped), or none.
std::optional<std::string> kimi_skill_frontmatter_name(std::string text);
// `rel` ("./...") joined to the plugin root when it stays inside it (links resolved); none
// otherwise.
std::optional<fs::path> resolve_plugin_skill_path(const fs::path& plugin_root, const std::string& rel);

// The slash commands one task's agent advertised, with the family of that task.
struct AdvertisedCommands {
  std::string family;  // "kimi", "hermes", ...
  std::vector<nlohmann::json> commands;
};
// The application fills this from the ACP driver's per-task command lists (copied under
// their lock); until it does, no task has advertised anything.
void set_kimi_advertised_commands_source(std::function<std::vector<AdvertisedCommands>()> source);

std::vector<palette::PaletteEntry> kimi_builtin_palette_entries();
palette::PaletteEntry kimi_builtin_entry(const std::string& name, const std::string& description);
// Built-ins, then the advertised commands of Kimi Code tasks only (a Hermes task's
// commands are not Kimi Code's), then the skills.
std::vector<palette::PaletteEntry> build_kimi_palette(const std::optional<fs::path>& project,
                                                      const std::vector<AdvertisedCommands>& advertised,
                                                      const std::vector<KimiSkill>& skills);
std::vector<palette::PaletteEntry> kimi_palette_commands(const std::optional<fs::path>& project);

}  // namespace tw::kimi
