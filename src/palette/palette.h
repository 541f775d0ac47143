// Slash-command palette items and the scanners that find them in the agent CLIs'
// configuration folders. Only the skill-folder scan lives here so far; every value
// returned is owned by the caller and nothing here keeps state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tw::palette {

namespace fs = std::filesystem;

// Where a skill comes from; the skill lists and the palette both show it.
enum class SkillScope { kWorkspace, kUser, kPlugin };
std::string_view skill_scope_name(SkillScope scope);  // "workspace", "user", "plugin"

// One slash-command palette item.
struct PaletteEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string source;  // user, project, plugin, skill, builtin
  std::string origin_path;
  std::optional<std::string> plugin;
  std::optional<std::string> arg_hint;
  std::optional<std::string> kind;  // command, skill, workflow
  std::optional<SkillScope> skill_scope;
  bool operator==(const PaletteEntry&) const = default;
};

// The description of a markdown file's front matter: the trimmed value of the first
// front-matter line that begins with "description:" (quotes kept), else empty.
std::string split_frontmatter(std::string_view text);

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

}  // namespace tw::palette
