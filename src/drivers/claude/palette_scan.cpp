// The sections of user, project and plugin folders in the order the palette lists them.
#include "drivers/claude/palette_scan.h"

#include "base/core/core.h"
#include "drivers/claude/plugin_listing.h"

namespace tw::claude {

namespace {

using palette::ClaudeFamily;
using palette::PaletteEntry;
using palette::PaletteSource;
using palette::SkillScope;

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

}  // namespace

std::vector<PaletteEntry> scan_palette_sections(const PaletteFolders& f, const std::optional<fs::path>& project,
                                                ClaudeFamily family) {
  const bool recursive = family == ClaudeFamily::kQoder;
  const std::string_view folder = palette::family_folder(family);
  std::vector<PaletteEntry> all;
  auto append = [&](std::vector<PaletteEntry> more) {
    for (auto& e : more) all.push_back(std::move(e));
  };
  if (is_dir(f.user_commands)) {
    palette::scan_command_dir(f.user_commands, f.user_commands, PaletteSource::kUser, std::nullopt, all);
  }
  if (project) append(palette::scan_skill_dirs(*project / folder / "skills", std::nullopt, SkillScope::kWorkspace, recursive));
  if (!f.user_skills.empty()) append(palette::scan_skill_dirs(f.user_skills, std::nullopt, SkillScope::kUser, recursive));
  if (!f.user_workflows.empty()) append(palette::scan_workflow_dir(f.user_workflows, PaletteSource::kUser));
  if (!f.plugin_cache.empty()) {
    append(palette::scan_plugin_commands(f.plugin_cache, f.active_plugins));
    append(palette::scan_plugin_skills(f.plugin_cache, f.active_plugins, kPluginManifest));
  }
  if (project) {
    const fs::path commands = *project / folder / "commands";
    if (is_dir(commands)) palette::scan_command_dir(commands, commands, PaletteSource::kProject, std::nullopt, all);
    append(palette::scan_workflow_dir(*project / folder / "workflows", PaletteSource::kProject));
  }
  append(palette::builtin_slash_commands(family));
  return palette::dedupe_palette_entries(std::move(all));
}

std::vector<PaletteEntry> scan_palette(const std::optional<fs::path>& project, ClaudeFamily family,
                                       const std::optional<fs::path>& home) {
  if (!home) {
    log_line("[commands_palette]", "home_dir unavailable; skipping user/plugin scan");
    return scan_palette_sections(PaletteFolders{}, project, family);
  }
  const fs::path base = *home / palette::family_folder(family);
  std::vector<fs::path> settings{base / "settings.json"};
  if (project) {
    settings.push_back(*project / palette::family_folder(family) / "settings.json");
    settings.push_back(*project / palette::family_folder(family) / "settings.local.json");
  }
  PaletteFolders f;
  f.user_commands = base / "commands";
  f.user_skills = base / "skills";
  f.user_workflows = base / "workflows";
  f.plugin_cache = base / "plugins" / "cache";
  f.active_plugins = palette::active_plugin_set(palette::read_installed_plugins(base / "plugins"),
                                                palette::read_enabled_plugins(settings));
  return scan_palette_sections(f, project, family);
}

}  // namespace tw::claude
