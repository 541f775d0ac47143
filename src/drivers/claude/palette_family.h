// Claude Code's and Qoder's palette: their scanned folders with the Skill() deny filter,
// the configuration tree the palette watcher follows, and the command-names cache of the
// history readers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "agent_config/palette/palette.h"

namespace tw::claude {

namespace fs = std::filesystem;

std::shared_ptr<const palette::FamilyPalette> make_palette(palette::ClaudeFamily family);

// Folders of the home's configuration tree (".claude") that hold no command file (session
// transcripts, caches); they get no inotify watch, which keeps the watch count near the
// number of configuration folders instead of one per transcript folder.
bool palette_watch_skips(const fs::path& claude_dir, const fs::path& folder);
// The tree the palette watcher follows: <home>/<folder> and a project's command folders.
palette::PaletteWatchLayout palette_watch_layout(palette::ClaudeFamily family, const std::optional<fs::path>& home);

// The command names of a folder's palette (no deny filter), cached for one (folder, family)
// at a time in the palette state; the watcher's rescan clears it.
std::shared_ptr<const std::unordered_set<std::string>> cached_palette_commands(palette::PaletteState& state,
                                                                                const std::optional<fs::path>& path,
                                                                                palette::ClaudeFamily family);

}  // namespace tw::claude
