// Installed plugins of a settings-file family: which are active, which version folder is
// current, and the commands and skills they bring. Every failure here is silent: a file or
// folder that cannot be read contributes nothing.
#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "agent_config/palette/palette.h"
#include "agent_config/palette/text.h"
#include "base/core/core.h"
#include "base/json/limited.h"

namespace tw::palette {

namespace {

std::optional<Json> read_json(const fs::path& path) {
  std::error_code ec;
  auto text = read_file(path, ec);
  if (!text) return std::nullopt;
  Json value = tw::json::parse_limited<Json>(*text, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

bool is_real_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// Sub-folders (not links) with UTF-8 names, in listing order.
std::vector<std::pair<std::string, fs::path>> real_subdirs(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    out.emplace_back(std::move(name), it->path());
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ident_ok(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

struct Semver {
  std::string_view major, minor, patch, pre, build;
};

std::optional<Semver> parse_semver(std::string_view s) {
  Semver v;
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    v.build = s.substr(plus + 1);
    s = s.substr(0, plus);
    for (auto id : split_dots(v.build)) {
      if (!ident_ok(id)) return std::nullopt;
    }
  }
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    for (auto id : split_dots(v.pre)) {
      if (!ident_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
    }
    if (v.pre.empty()) return std::nullopt;
  }
  auto parts = split_dots(s);
  if (parts.size() != 3) return std::nullopt;
  for (auto p : parts) {
    if (!all_digits(p) || (p.size() > 1 && p[0] == '0')) return std::nullopt;
  }
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  return v;
}

// Numbers without leading zeros of any length: the longer is the larger.
int compare_number(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_idents(std::string_view a, std::string_view b) {
  auto x = split_dots(a), y = split_dots(b);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const bool nx = all_digits(x[i]), ny = all_digits(y[i]);
    int c;
    if (nx && ny) {
      // Build metadata may carry leading zeros; compare the values.
      auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
      };
      c = compare_number(strip(x[i]), strip(y[i]));
    } else if (nx != ny) {
      c = nx ? -1 : 1;
    } else {
      c = x[i].compare(y[i]) < 0 ? -1 : (x[i] == y[i] ? 0 : 1);
    }
    if (c != 0) return c;
  }
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

std::string front_matter_name(std::string_view raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  if (text.size() <= 3 || text.rfind("---\n", 0) != 0) return {};
  size_t close = text.find("\n---", 4);
  if (close == std::string::npos) return {};
  std::string found;
  for_each_line(std::string_view(text).substr(4, close - 4), [&](std::string_view line, size_t) {
    if (!found.empty()) return;
    while (!line.empty() && is_ascii_white(line.front())) line.remove_prefix(1);
    if (!line.starts_with("name:")) return;
    std::string_view v = trim_ascii(line.substr(5));
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    found = std::string(trim_ascii(v));
  });
  return found;
}

bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// The version folders of the active plugins, with the plugin's folder name.
template <class F>
void for_each_active_plugin(const fs::path& cache, const std::optional<std::set<std::string>>& active, F&& f) {
  for (const auto& [market, market_dir] : real_subdirs(cache)) {
    for (const auto& [plugin, plugin_dir] : real_subdirs(market_dir)) {
      if (active && !active->contains(plugin + "@" + market)) continue;
      auto version = first_sorted_subdir(plugin_dir);
      if (version) f(plugin, *version);
    }
  }
}

// `key` is the canonical form of `skill_md`: built from the canonical version folder through
// folders and a file that are not links (or from a root that was resolved itself), so no
// per-skill resolution is needed.
void add_plugin_skill(std::vector<PaletteEntry>& out, std::set<std::string>& seen, const fs::path& skill_md,
                      const fs::path& key, std::string_view name, const std::string& plugin) {
  // Paths on Linux differ by case, so the key keeps it.
  if (!seen.insert(key.string()).second) return;
  read_skill_md(out, skill_md, sanitize_skill_name(name), plugin, SkillScope::kPlugin);
}

}  // namespace

std::set<std::string> read_enabled_plugins(const std::vector<fs::path>& settings_files) {
  std::map<std::string, bool> state;
  for (const auto& file : settings_files) {
    auto value = read_json(file);
    if (!value || !value->is_object()) continue;
    auto it = value->find("enabledPlugins");
    if (it == value->end() || !it->is_object()) continue;
    for (const auto& [key, on] : it->items()) {
      if (on.is_boolean()) state[key] = on.get<bool>();
    }
  }
  std::set<std::string> out;
  for (const auto& [key, on] : state) {
    if (on) out.insert(key);
  }
  return out;
}

std::optional<std::set<std::string>> read_installed_plugins_file(const fs::path& path) {
  auto value = read_json(path);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("plugins");
  if (it == value->end() || !it->is_object()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& [key, _] : it->items()) out.insert(key);
  return out;
}

std::optional<std::set<std::string>> read_installed_plugins(const fs::path& plugins_dir) {
  if (auto v2 = read_installed_plugins_file(plugins_dir / "installed_plugins_v2.json")) return v2;
  return read_installed_plugins_file(plugins_dir / "installed_plugins.json");
}

std::set<std::string> active_plugin_set(const std::optional<std::set<std::string>>& installed,
                                        const std::set<std::string>& enabled) {
  if (!installed) return enabled;
  std::set<std::string> out;
  for (const auto& k : enabled) {
    if (installed->contains(k)) out.insert(k);
  }
  return out;
}

bool is_semver(std::string_view s) { return parse_semver(s).has_value(); }

int compare_semver(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  for (auto [p, q] : {std::pair{x->major, y->major}, {x->minor, y->minor}, {x->patch, y->patch}}) {
    if (int c = compare_number(p, q)) return c;
  }
  if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;
  if (!x->pre.empty()) {
    if (int c = compare_idents(x->pre, y->pre)) return c;
  }
  if (x->build.empty() != y->build.empty()) return x->build.empty() ? -1 : 1;
  return x->build.empty() ? 0 : compare_idents(x->build, y->build);
}

std::optional<fs::path> first_sorted_subdir(const fs::path& folder) {
  auto dirs = real_subdirs(folder);
  if (dirs.empty()) return std::nullopt;
  auto better = [](const auto& a, const auto& b) {
    const bool sa = is_semver(a.first), sb = is_semver(b.first);
    if (sa != sb) return sa;
    if (sa) return compare_semver(a.first, b.first) > 0;
    return a.first > b.first;
  };
  return std::min_element(dirs.begin(), dirs.end(), better)->second;
}

std::string sanitize_skill_name(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      out.push_back('-');
      i += std::max<size_t>(1, utf8_sequence_length(s, i));
    }
  }
  return out;
}

std::vector<PaletteEntry> scan_plugin_commands(const fs::path& cache,
                                               const std::optional<std::set<std::string>>& active) {
  std::vector<PaletteEntry> out;
  std::error_code ec;
  if (!fs::is_directory(cache, ec)) return out;
  for_each_active_plugin(cache, active, [&](const std::string& plugin, const fs::path& version) {
    const fs::path commands = version / "commands";
    if (is_real_dir(commands)) scan_command_dir(commands, commands, PaletteSource::kPlugin, plugin, out);
  });
  return out;
}

std::vector<PaletteEntry> scan_plugin_skills(const fs::path& cache,
                                             const std::optional<std::set<std::string>>& active,
                                             const fs::path& manifest_path) {
  std::vector<PaletteEntry> out;
  std::error_code ec;
  if (!fs::is_directory(cache, ec)) return out;
  std::set<std::string> seen;
  for_each_active_plugin(cache, active, [&](const std::string& plugin, const fs::path& version) {
    std::error_code cec;
    const fs::path base = fs::canonical(version, cec);
    if (cec) return;  // a version folder that cannot be resolved has no usable skills
    struct Root {
      fs::path path, key;  // as found, and canonical
    };
    std::vector<Root> roots;
    if (is_real_dir(base / "skills")) roots.push_back({version / "skills", base / "skills"});
    if (auto manifest = read_json(base / manifest_path); manifest && manifest->is_object()) {
      std::vector<std::string> paths;
      if (auto it = manifest->find("skills"); it != manifest->end()) {
        if (it->is_string()) paths.push_back(it->get<std::string>());
        if (it->is_array()) {
          for (const auto& p : *it) {
            if (p.is_string()) paths.push_back(p.get<std::string>());
          }
        }
      }
      for (const auto& p : paths) {
        if (p.empty() || fs::path(p).is_absolute()) continue;
        std::error_code rec;
        fs::path root = fs::canonical(base / p, rec);
        if (rec || !inside(base, root) || !fs::is_directory(root, rec)) continue;
        // A root listed twice (the manifest naming "./skills" as well) adds nothing new.
        if (std::any_of(roots.begin(), roots.end(), [&](const Root& r) { return r.key == root; })) continue;
        roots.push_back({root, root});
      }
    }
    for (const auto& root : roots) {
      const fs::path skill_md = root.path / "SKILL.md";
      if (is_real_file(skill_md)) {
        std::error_code rec;
        auto text = read_file(skill_md, rec);
        std::string name = text ? front_matter_name(*text) : std::string();
        if (name.empty()) {
          std::string folder = root.path.filename().string();
          name = is_valid_utf8(folder) ? folder : std::string();
        }
        add_plugin_skill(out, seen, skill_md, root.key / "SKILL.md", name, plugin);
        continue;
      }
      std::vector<std::pair<std::string, fs::path>> skills;
      for (auto& [name, dir] : real_subdirs(root.path)) {
        if (name.empty() || name.front() == '.' || !is_real_file(dir / "SKILL.md")) continue;
        skills.emplace_back(std::move(name), std::move(dir));
      }
      std::sort(skills.begin(), skills.end());
      for (const auto& [name, dir] : skills) {
        add_plugin_skill(out, seen, dir / "SKILL.md", root.key / name / "SKILL.md", name, plugin);
      }
    }
  });
  return out;
}

}  // namespace tw::palette
