// Palette entries: one slash-command item, its JSON form, and the markdown command files
// every family's scanner reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tw::palette {

namespace fs = std::filesystem;

// Where a skill lives; the skill lists and the palette both show it.
enum class SkillScope { kWorkspace, kUser, kPlugin };
std::string_view skill_scope_name(SkillScope scope);  // "workspace", "user", "plugin"

enum class PaletteSource { kUser, kProject, kPlugin, kSkill, kBuiltin };
enum class PaletteKind { kCommand, kSkill, kWorkflow };
std::string_view palette_source_name(PaletteSource s);  // lower-case names
std::string_view palette_kind_name(PaletteKind k);

// One slash-command palette item. `name` is what the user types after "/".
struct PaletteEntry {
  std::string id;
  std::string name;
  std::string description;
  PaletteSource source = PaletteSource::kUser;
  std::string origin_path;  // the defining file, "(builtin)" for built-in rows
  std::optional<std::string> plugin;
  std::optional<std::string> arg_hint;
  std::optional<PaletteKind> kind;
  std::optional<SkillScope> skill_scope;
  bool operator==(const PaletteEntry&) const = default;
};

// The JSON form: all nine keys in field order, absent optionals as null.
nlohmann::ordered_json palette_entry_json(const PaletteEntry& e);
// A JSON array of entries as JSON text (key order kept, invalid UTF-8 replaced).
std::string palette_entries_json_text(const std::vector<PaletteEntry>& entries);

// The description of a markdown file's front matter: the trimmed value of the first
// front-matter line that begins with "description:" (quotes kept), else empty.
std::string split_frontmatter(std::string_view text);

// A SKILL.md's description as its author wrote it: the `description` text of the front
// matter read as YAML (quotes and escapes undone, a folded or literal block joined), trimmed;
// when the front matter is not a YAML mapping with a text description, split_frontmatter's.
std::string skill_description(std::string_view text);

// "frontend/component.md" -> "frontend/component"; none for names that are empty, not
// ".md", hold control characters or an empty or ".." part.
std::optional<std::string> command_name_from_path(std::string_view rel);

// Appends the markdown commands found under `dir` (names relative to `root`). Symbolic
// links are never followed, so a link loop or a link out of the folder is not walked.
// Never fails: unreadable folders and files are logged and skipped.
void scan_command_dir(const fs::path& root, const fs::path& dir, PaletteSource source,
                      const std::optional<std::string>& plugin, std::vector<PaletteEntry>& out);

}  // namespace tw::palette
