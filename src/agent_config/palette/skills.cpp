#include <algorithm>
#include <fstream>

#include "agent_config/palette/palette.h"
#include "agent_config/palette/text.h"
#include "base/config_files/yaml_tree.h"
#include "base/core/core.h"
#include "base/text/text.h"

namespace tw::palette {

namespace {

constexpr int kMaxSkillDepth = 8;

using helpers::trim_start_unicode;
using helpers::trim_unicode;

// A name a skill folder may have: valid UTF-8, not empty, not hidden, and free of C0 and
// C1 control characters (which would break the one-line palette rows).
bool is_listable_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && is_valid_utf8(name) && !has_control_char(name);
}

// SKILL.md must be a plain file in the folder itself; a link could point anywhere.
bool has_skill_md(const fs::path& folder) {
  std::error_code ec;
  return fs::symlink_status(folder / "SKILL.md", ec).type() == fs::file_type::regular;
}

void scan_recursive(const fs::path& dir, const std::optional<std::string>& plugin, SkillScope scope,
                    int depth, std::vector<PaletteEntry>& out) {
  if (depth > kMaxSkillDepth) return;
  std::error_code ec;
  auto listing = read_skill_entry(dir, false, ec);
  if (!listing) {
    log_line("[commands_palette]", "read_dir " + dir.string() + " failed: " + ec.message());
    return;
  }
  for (const auto& [name, folder] : listing->skills) read_skill_md(out, folder / "SKILL.md", name, plugin, scope);
  for (const auto& sub : listing->subfolders) scan_recursive(sub, plugin, scope, depth + 1, out);
}

}  // namespace

namespace {

// The front matter of a markdown text with CR LF read as LF: after a first line "---", up to
// the next line that begins with "---".
std::optional<std::string> front_matter_of(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  if (text.rfind("---\n", 0) != 0) return std::nullopt;
  size_t close = text.find("\n---", 3);
  if (close == std::string::npos) return std::nullopt;
  return text.substr(4, close > 4 ? close - 4 : 0);
}

}  // namespace

std::string skill_description(std::string_view text) {
  if (const auto front = front_matter_of(text)) {
    try {
      const auto doc = config_files::parse_yaml(*front);
      const config_files::YamlValue* d = doc && doc->is_map() ? doc->find("description") : nullptr;
      if (d && d->is_string()) return std::string(trim_unicode(d->text()));
    } catch (const std::exception&) {
      // Front matter that is not YAML (an unquoted colon in the text, say) is read by lines.
    }
  }
  return split_frontmatter(text);
}

std::string split_frontmatter(std::string_view raw) {
  const auto front_text = front_matter_of(raw);
  if (!front_text) return {};
  std::string_view front = *front_text;
  std::string found;
  bool done = false;
  for_each_line(front, [&](std::string_view line, size_t) {
    if (done) return;
    std::string_view l = trim_start_unicode(line);
    constexpr std::string_view kKey = "description:";
    if (l.size() >= kKey.size() && l.substr(0, kKey.size()) == kKey) {
      found = std::string(trim_unicode(l.substr(kKey.size())));
      done = true;
    }
  });
  return found;
}

std::optional<SkillFolderListing> read_skill_entry(const fs::path& dir, bool with_markdown, std::error_code& ec) {
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  SkillFolderListing out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code sec;
    auto type = it->symlink_status(sec).type();
    if (sec || type == fs::file_type::symlink) continue;
    std::string name = it->path().filename().string();
    if (!is_listable_name(name)) continue;
    if (type == fs::file_type::directory) {
      if (name == "node_modules") continue;
      if (has_skill_md(it->path())) {
        out.skills.emplace_back(name, it->path());
      } else {
        out.subfolders.push_back(it->path());
      }
    } else if (with_markdown && type == fs::file_type::regular && name.size() > 3 &&
               name.ends_with(".md") && name != "SKILL.md") {
      out.markdown_files.push_back(it->path());
    }
  }
  std::sort(out.skills.begin(), out.skills.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::sort(out.subfolders.begin(), out.subfolders.end());
  std::sort(out.markdown_files.begin(), out.markdown_files.end());
  return out;
}

void read_skill_md(std::vector<PaletteEntry>& out, const fs::path& skill_md, std::string_view name,
                   const std::optional<std::string>& plugin, SkillScope scope) {
  std::error_code ec;
  auto text = read_file(skill_md, ec);
  if (!text) {
    log_line("[commands_palette]", "read " + skill_md.string() + " failed: " + ec.message());
    return;
  }
  PaletteEntry e;
  e.name = plugin ? *plugin + ":" + std::string(name) : std::string(name);
  e.id = "skill:" + e.name;
  e.description = skill_description(*text);
  e.source = PaletteSource::kSkill;
  e.origin_path = skill_md.string();
  e.plugin = plugin;
  e.skill_scope = scope;
  out.push_back(std::move(e));
}

std::vector<PaletteEntry> scan_skill_dirs(const fs::path& dir, const std::optional<std::string>& plugin,
                                          SkillScope scope, bool recursive) {
  std::vector<PaletteEntry> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  if (recursive) {
    scan_recursive(dir, plugin, scope, 0, out);
    return out;
  }
  auto listing = read_skill_entry(dir, false, ec);
  if (!listing) {
    log_line("[commands_palette]", "read_dir " + dir.string() + " failed: " + ec.message());
    return out;
  }
  for (const auto& [name, folder] : listing->skills) read_skill_md(out, folder / "SKILL.md", name, plugin, scope);
  return out;
}

void merge_unseen_entries(std::vector<PaletteEntry> entries, std::vector<PaletteEntry>& out,
                          std::unordered_set<std::string>& seen) {
  for (auto& e : entries) {
    if (seen.insert(e.name).second) out.push_back(std::move(e));
  }
}

}  // namespace tw::palette
