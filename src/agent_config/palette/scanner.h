// The Claude Code / Qoder scanner: workflows, the sections of user, project and plugin
// folders, and one entry per name across them.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/palette/builtins.h"
#include "agent_config/palette/entry.h"

namespace tw::palette {

namespace fs = std::filesystem;

// The string value of `key` in a script object literal (first match; see the .cpp).
std::optional<std::string> meta_string_field(std::string_view text, std::string_view key);
struct WorkflowMeta {
  std::string name, description;
};
std::optional<WorkflowMeta> parse_workflow_meta(std::string_view text);
// The top-level ".js" workflows of one folder; `source` is kUser or kProject.
std::vector<PaletteEntry> scan_workflow_dir(const fs::path& dir, PaletteSource source);

// One entry per name: the higher source priority wins (project > user > plugin = skill >
// builtin); between equals the first in list order.
std::vector<PaletteEntry> dedupe_palette_entries(std::vector<PaletteEntry> entries);
struct PaletteFolders {
  fs::path user_commands, user_skills, user_workflows, plugin_cache;  // empty without a home
  std::optional<std::set<std::string>> active_plugins;
};
std::vector<PaletteEntry> scan_palette_sections(const PaletteFolders& folders,
                                                const std::optional<fs::path>& project, ClaudeFamily family);
// The whole palette of the family for `project` (user folders under `home`; none skips
// them). Reads afresh on every call and never fails.
std::vector<PaletteEntry> scan_claude_palette(const std::optional<fs::path>& project, ClaudeFamily family,
                                              const std::optional<fs::path>& home);

}  // namespace tw::palette
