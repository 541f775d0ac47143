// Kimi Code skills: four skill roots under the workspace and the home folder, then the
// skill folders of the enabled plugins, confined to each plugin's own folder.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unordered_set>

#include "base/core/core.h"
#include "base/text/text.h"
#include "drivers/kimi/kimi.h"

namespace tw::kimi {

namespace {

std::string_view scope_label(palette::SkillScope s) { return palette::skill_scope_name(s); }

std::optional<fs::path> home_folder() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return fs::path(h);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::optional<std::string> kimi_skill_frontmatter_name(std::string text) {
  for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.replace(p, 2, "\n");
  if (text.rfind("---\n", 0) != 0) return std::nullopt;
  size_t close = text.find("\n---", 4);
  if (close == std::string::npos) return std::nullopt;
  std::istringstream lines(text.substr(4, close - 4));
  for (std::string line; std::getline(lines, line);) {
    std::string l(helpers::trim_ascii(line));
    if (l.size() < 5 || l.rfind("name:", 0) != 0) continue;
    std::string v(helpers::trim_ascii(std::string_view(l).substr(5)));
    size_t a = v.find_first_not_of("\"'");
    size_t b = v.find_last_not_of("\"'");
    v = a == std::string::npos ? "" : std::string(helpers::trim_ascii(std::string_view(v).substr(a, b - a + 1)));
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

void read_kimi_skill(const fs::path& file, const std::string& fallback_name, palette::SkillScope scope,
                     const std::optional<std::string>& plugin, std::vector<KimiSkill>& out) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  if (in) ss << in.rdbuf();
  std::string text = ss.str();
  if (!in || in.bad() || !is_valid_utf8(text)) {
    std::cerr << "[kimi::skills] read " << lossy_utf8(file.native()) << " failed: "
              << (in ? "stream did not contain valid UTF-8" : std::strerror(errno)) << std::endl;
    return;
  }
  KimiSkill s;
  s.origin_path = lossy_utf8(file.native());
  s.id = std::string(scope_label(scope)) + "|" + s.origin_path;
  s.name = kimi_skill_frontmatter_name(text).value_or(fallback_name);
  s.description = palette::skill_description(text);
  s.plugin = plugin;
  s.scope = scope;
  out.push_back(std::move(s));
}

void walk_kimi_skill_dir(const fs::path& dir, palette::SkillScope scope, const std::optional<std::string>& plugin,
                         int depth, bool loose_files, std::vector<KimiSkill>& out) {
  if (depth >= kKimiSkillMaxDepth) return;
  std::error_code ec;
  auto listing = palette::read_skill_entry(dir, loose_files, ec);
  if (!listing) {
    std::cerr << "[kimi::skills] read_dir " << lossy_utf8(dir.native()) << " failed: " << ec.message() << std::endl;
    return;
  }
  std::unordered_set<std::string> folder_names;
  for (const auto& [name, folder] : listing->skills) {
    folder_names.insert(name);
    read_kimi_skill(folder / "SKILL.md", name, scope, plugin, out);
  }
  for (const auto& file : listing->markdown_files) {
    std::string stem = file.stem().native();
    if (!is_valid_utf8(stem) || folder_names.count(stem)) continue;
    read_kimi_skill(file, stem, scope, plugin, out);
  }
  for (const auto& sub : listing->subfolders) walk_kimi_skill_dir(sub, scope, plugin, depth + 1, false, out);
}

std::optional<fs::path> resolve_plugin_skill_path(const fs::path& plugin_root, const std::string& rel) {
  if (rel.size() < 2 || rel.compare(0, 2, "./") != 0) {
    std::cerr << "[kimi::skills] 插件技能路径不以 ./ 开头: " << rel << std::endl;
    return std::nullopt;
  }
  std::string tail = rel.substr(2);
  fs::path joined = tail.empty() ? plugin_root : plugin_root / tail;
  std::error_code e1, e2;
  fs::path canon = fs::canonical(joined, e1);
  fs::path root = fs::canonical(plugin_root, e2);
  if (e1 || e2) return std::nullopt;
  auto r = root.begin(), c = canon.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == canon.end() || *r != *c) {
      std::cerr << "[kimi::skills] 插件技能路径越界拒绝: " << rel << std::endl;
      return std::nullopt;
    }
  }
  return joined;
}

std::vector<KimiSkill> scan_kimi_skills(const fs::path& home, const std::optional<fs::path>& workspace,
                                        const std::vector<InstalledEntry>& plugins) {
  using palette::SkillScope;
  std::vector<KimiSkill> found;
  std::vector<std::pair<fs::path, SkillScope>> roots;
  if (workspace) roots.emplace_back(*workspace / ".kimi-code" / "skills", SkillScope::kWorkspace);
  roots.emplace_back(home / ".kimi-code" / "skills", SkillScope::kUser);
  if (workspace) roots.emplace_back(*workspace / ".agents" / "skills", SkillScope::kWorkspace);
  roots.emplace_back(home / ".agents" / "skills", SkillScope::kUser);
  for (const auto& [root, scope] : roots)
    if (is_dir(root)) walk_kimi_skill_dir(root, scope, std::nullopt, 0, true, found);

  for (const auto& p : plugins) {
    if (!p.enabled || p.root.empty() || !is_dir(p.root)) continue;
    std::optional<KimiPluginManifest> m;
    try {
      m = read_kimi_plugin_manifest(p.root);
    } catch (const std::exception&) {
      continue;
    }
    if (!m || !m->skills) continue;
    std::vector<std::string> paths;
    if (const auto* one = std::get_if<std::string>(&*m->skills)) paths.push_back(*one);
    if (const auto* many = std::get_if<std::vector<std::string>>(&*m->skills)) paths = *many;
    for (const auto& rel : paths) {
      auto dir = resolve_plugin_skill_path(p.root, rel);
      if (!dir || !is_dir(*dir)) continue;
      std::error_code ec;
      if (fs::symlink_status(*dir / "SKILL.md", ec).type() == fs::file_type::regular) {
        std::string name = fs::weakly_canonical(*dir, ec).filename().native();
        if (name.empty() || !is_valid_utf8(name)) continue;
        read_kimi_skill(*dir / "SKILL.md", name, SkillScope::kPlugin, m->name, found);
      } else {
        walk_kimi_skill_dir(*dir, SkillScope::kPlugin, m->name, 0, true, found);
      }
    }
  }
  std::unordered_set<std::string> seen;
  std::vector<KimiSkill> out;
  for (auto& s : found)
    if (seen.insert(s.name).second) out.push_back(std::move(s));
  return out;
}

std::vector<KimiSkill> list_kimi_skills(const std::optional<fs::path>& workspace) {
  auto home = home_folder();
  if (!home) return {};
  std::vector<InstalledEntry> plugins;
  try {
    plugins = read_kimi_installed_plugins();
  } catch (const std::exception&) {
    // A registry that cannot be read contributes no plugins.
  }
  return scan_kimi_skills(*home, workspace, plugins);
}

}  // namespace tw::kimi
