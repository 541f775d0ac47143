// Skills and OpenCode commands: the skill folders a scan finds (links never followed) and
// the entries made from them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent_config/palette/entry.h"

namespace tw::palette {

namespace fs = std::filesystem;

// One folder of a skill search, each list sorted (names byte-wise, paths by component).
struct SkillFolderListing {
  std::vector<std::pair<std::string, fs::path>> skills;  // folder name, folder path
  std::vector<fs::path> subfolders;
  std::vector<fs::path> markdown_files;
};
// Symbolic links are skipped, so a scan never leaves the folder it was given; hidden,
// control-character and non-UTF-8 names and "node_modules" are skipped too.
std::optional<SkillFolderListing> read_skill_entry(const fs::path& dir, bool with_markdown,
                                                   std::error_code& ec);

// Appends the skill entry of one SKILL.md; a file that cannot be read is logged and skipped.
void read_skill_md(std::vector<PaletteEntry>& out, const fs::path& skill_md, std::string_view name,
                   const std::optional<std::string>& plugin, SkillScope scope);

// One entry per sub-folder holding a SKILL.md, one level deep or (recursive) down to
// nine levels. Never fails: unreadable folders and files are logged and skipped.
std::vector<PaletteEntry> scan_skill_dirs(const fs::path& dir, const std::optional<std::string>& plugin,
                                          SkillScope scope, bool recursive);

// Moves the entries whose name is not in `seen` to `out`, adding their names.
void merge_unseen_entries(std::vector<PaletteEntry> entries, std::vector<PaletteEntry>& out,
                          std::unordered_set<std::string>& seen);

}  // namespace tw::palette
