// Claude Code's and Qoder's palette scan: nine sections read in a fixed order from the home
// and project configuration folders, one entry per name across them.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_config/palette/palette.h"

namespace tw::claude {

namespace fs = std::filesystem;

struct PaletteFolders {
  fs::path user_commands, user_skills, user_workflows, plugin_cache;  // empty without a home
  std::optional<std::set<std::string>> active_plugins;
};
std::vector<palette::PaletteEntry> scan_palette_sections(const PaletteFolders& folders,
                                                         const std::optional<fs::path>& project,
                                                         palette::ClaudeFamily family);
// The whole palette of the family for `project` (user folders under `home`; none skips
// them). Reads afresh on every call and never fails.
std::vector<palette::PaletteEntry> scan_palette(const std::optional<fs::path>& project, palette::ClaudeFamily family,
                                                const std::optional<fs::path>& home);

}  // namespace tw::claude
