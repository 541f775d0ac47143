// Workflow scripts and their meta blocks, and the one entry per name a palette keeps of
// the sections a family lists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tw::palette
