// The Codex CLI's plugins: its `plugin list` text, marketplace files, plugin manifests,
// the plugin cache and the `plugins` table of config.toml.
#include <cctype>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "drivers/codex/plugins.h"
#include "base/json/limited.h"
#include "drivers/codex/text_util.h"

namespace tw::codex {

using config_files::TomlDocument;
using config_files::TomlValue;

namespace {

// "/…", "\\?\…" or "C:\…": how the CLI prints a marketplace file on a line of its own.
bool is_absolute_path_text(std::string_view s) {
  if (s.starts_with('/') || s.starts_with("\\\\?\\")) return true;
  return s.size() > 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

std::string string_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A path taken from a manifest: relative, and staying inside the folder it is joined to.
std::optional<fs::path> inside(const fs::path& base, std::string_view rel_text) {
  fs::path rel(rel_text);
  if (rel.empty() || rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  fs::path norm = rel.lexically_normal();
  // "./skills/" names the same folder as "skills": compare by components.
  if (!norm.empty() && !norm.has_filename()) norm = norm.parent_path();
  if (norm.empty() || *norm.begin() == "..") return std::nullopt;
  return base / norm;
}

}  // namespace

std::vector<CodexMarketplaceRef> parse_codex_plugin_list(std::string_view text) {
  std::vector<CodexMarketplaceRef> out;
  std::optional<std::string> waiting;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = detail::trimmed(raw);
    if (line.rfind("Marketplace ", 0) == 0) {
      std::string_view name = std::string_view(line).substr(12);
      std::string n = detail::trimmed(name);
      std::string_view v = n;
      while (!v.empty() && v.front() == '`') v.remove_prefix(1);
      while (!v.empty() && v.back() == '`') v.remove_suffix(1);
      waiting = std::string(v);
    } else if (line.rfind("Path:", 0) == 0 && waiting) {
      out.push_back({std::move(*waiting), detail::strip_extended_prefix(detail::trimmed(std::string_view(line).substr(5)))});
      waiting.reset();
    } else if (waiting && is_absolute_path_text(line)) {
      // The CLI of this era prints the file on the line after the name, without "Path:".
      out.push_back({std::move(*waiting), detail::strip_extended_prefix(line)});
      waiting.reset();
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<fs::path> codex_marketplace_root(const fs::path& marketplace_file) {
  fs::path p = marketplace_file;
  for (int i = 0; i < 3; ++i) {
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    p = p.parent_path();
  }
  return p;
}

CodexMarketplace read_codex_marketplace(std::string_view text) {
  CodexMarketplace m;
  Json doc = tw::json::parse_limited<Json>(text, false);
  if (doc.is_discarded()) return m;
  const Json& name = detail::member(detail::member(doc, "interface"), "displayName");
  if (name.is_string()) m.display_name = name.get<std::string>();
  const Json& plugins = detail::member(doc, "plugins");
  if (!plugins.is_array()) return m;
  for (const auto& p : plugins) {
    const Json& n = detail::member(p, "name");
    if (!n.is_string()) continue;
    m.plugins.push_back({n.get<std::string>(), string_or_empty(detail::member(detail::member(p, "source"), "path")),
                         string_or_empty(detail::member(p, "category"))});
  }
  return m;
}

std::optional<CodexPluginManifest> parse_codex_plugin_manifest(std::string_view text) {
  Json doc = tw::json::parse_limited<Json>(text, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  CodexPluginManifest m;
  const Json& iface = detail::member(doc, "interface");
  m.version = string_or_empty(detail::member(doc, "version"));
  m.display_name = string_or_empty(detail::member(iface, "displayName"));
  m.description = string_or_empty(detail::member(iface, "shortDescription"));
  if (m.description.empty()) m.description = string_or_empty(detail::member(doc, "description"));
  m.category = string_or_empty(detail::member(iface, "category"));
  const std::pair<const char*, const char*> kinds[] = {
      {"skills", "skill"}, {"mcpServers", "mcp"}, {"apps", "app"}, {"hooks", "hook"}};
  for (const auto& [key, word] : kinds) {
    if (!detail::member(doc, key).is_null()) m.components.emplace_back(word);
  }
  return m;
}

std::optional<CodexPluginManifest> read_codex_plugin_manifest(const fs::path& plugin_dir) {
  auto text = detail::read_text(plugin_dir / ".codex-plugin" / "plugin.json");
  if (!text) return std::nullopt;
  return parse_codex_plugin_manifest(*text);
}

std::optional<CodexPluginCacheDir> codex_plugin_cache_dir(const fs::path& codex_home, std::string_view marketplace,
                                                          std::string_view plugin) {
  // Names come from the list text and the marketplace file: a name that is not one plain
  // path component must not lead out of the cache.
  auto plain = [](std::string_view s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
  };
  if (!plain(marketplace) || !plain(plugin)) return std::nullopt;
  auto dir = first_sorted_subdir(codex_home / "plugins" / "cache" / marketplace / plugin);
  if (!dir) return std::nullopt;
  return CodexPluginCacheDir{*dir, dir->filename().string()};
}

OrderedJson plugin_entry_to_json(const PluginEntry& e) {
  OrderedJson j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["marketplace"] = e.marketplace;
  j["version"] = e.version;
  j["scope"] = e.scope;
  j["enabled"] = e.enabled;
  j["description"] = e.description;
  j["components"] = e.components;
  j["displayName"] = e.display_name;
  j["category"] = e.category;
  return j;
}

OrderedJson available_plugin_to_json(const AvailablePlugin& p) {
  OrderedJson j;
  j["pluginId"] = p.plugin_id;
  j["name"] = p.name;
  j["marketplace"] = p.marketplace;
  j["description"] = p.description;
  j["displayName"] = p.display_name;
  j["category"] = p.category;
  return j;
}

CodexPluginLists list_codex_plugins(std::string_view plugin_list_text, const TomlDocument& config,
                                    const fs::path& codex_home) {
  CodexPluginLists out;
  auto plugins = config.get({"plugins"});
  const TomlValue* table = plugins && plugins->is_table() ? &*plugins : nullptr;
  for (const auto& ref : parse_codex_plugin_list(plugin_list_text)) {
    auto root = codex_marketplace_root(ref.path);
    if (!root) continue;
    CodexMarketplace market = read_codex_marketplace(detail::read_text(ref.path).value_or(""));
    for (const auto& p : market.plugins) {
      std::string id = p.name + "@" + ref.name;
      const TomlValue* recorded = table ? table->find(id) : nullptr;
      if (recorded) {
        PluginEntry e;
        e.id = id;
        e.name = p.name;
        e.marketplace = ref.name;
        std::optional<CodexPluginManifest> manifest;
        if (auto cache = codex_plugin_cache_dir(codex_home, ref.name, p.name)) {
          e.version = cache->version;
          manifest = read_codex_plugin_manifest(cache->path);
        }
        const TomlValue* enabled = recorded->is_table_like() ? recorded->find("enabled") : nullptr;
        e.enabled = enabled && enabled->is_boolean() ? *enabled->as_boolean() : true;
        if (manifest) {
          e.description = manifest->description;
          e.components = manifest->components;
          e.display_name = manifest->display_name;
          e.category = manifest->category;
        }
        if (e.category.empty()) e.category = p.category;
        out.installed.push_back(std::move(e));
      } else {
        AvailablePlugin a;
        a.plugin_id = id;
        a.name = p.name;
        a.marketplace = ref.name;
        std::optional<CodexPluginManifest> manifest;
        if (auto dir = p.source_path.empty() ? std::optional<fs::path>(*root) : inside(*root, p.source_path)) {
          manifest = read_codex_plugin_manifest(*dir);
        }
        if (manifest) {
          a.description = manifest->description;
          a.display_name = manifest->display_name;
          a.category = manifest->category;
        }
        if (a.category.empty()) a.category = p.category;
        out.available.push_back(std::move(a));
      }
    }
  }
  return out;
}

void set_codex_plugin_enabled(TomlDocument& doc, std::string_view plugin_id, bool enabled) {
  auto plugins = doc.get({"plugins"});
  const TomlValue* entry = plugins && plugins->is_table() ? plugins->find(plugin_id) : nullptr;
  if (!entry || !entry->is_table()) throw AppError::not_found("Codex 插件不存在:" + std::string(plugin_id));
  doc.set({"plugins", plugin_id, "enabled"}, TomlValue::boolean(enabled));
}

void set_codex_plugin_enabled_in_home(const fs::path& codex_home, std::string_view plugin_id, bool enabled) {
  const fs::path path = codex_home / "config.toml";
  config_files::with_file_edit_lock(path, [&] {
    TomlDocument doc = config_files::read_toml_document(path);
    set_codex_plugin_enabled(doc, plugin_id, enabled);
    config_files::write_toml_document(path, doc);
  });
}

std::vector<std::string> codex_plugin_install_args(std::string_view plugin_id) {
  if (plugin_id.empty() || plugin_id.front() == '-') {
    throw AppError::invalid("非法的 Codex 插件 id:" + std::string(plugin_id));
  }
  return {"plugin", "add", std::string(plugin_id)};
}

std::vector<SkillEntry> list_codex_plugin_skills(const fs::path& codex_home) {
  std::vector<SkillEntry> out;
  const fs::path cache = codex_home / "plugins" / "cache";
  std::error_code ec;
  if (!fs::is_directory(cache, ec)) return out;
  auto subdirs = [](const fs::path& dir) {
    std::vector<fs::path> dirs;
    std::error_code e;
    fs::directory_iterator it(dir, e);
    for (; !e && it != fs::directory_iterator(); it.increment(e)) {
      std::error_code se;
      if (it->is_directory(se)) dirs.push_back(it->path());
    }
    std::sort(dirs.begin(), dirs.end());
    return dirs;
  };
  for (const auto& market : subdirs(cache)) {
    for (const auto& plugin_dir : subdirs(market)) {
      std::string plugin = plugin_dir.filename().string();
      if (!is_valid_utf8(plugin)) continue;
      auto version = first_sorted_subdir(plugin_dir);
      if (!version) continue;
      std::vector<fs::path> skill_dirs;
      if (fs::is_directory(*version / "skills", ec)) skill_dirs.push_back(*version / "skills");
      if (auto text = detail::read_text(*version / ".codex-plugin" / "plugin.json")) {
        Json doc = tw::json::parse_limited<Json>(*text, false);
        const Json& skills = doc.is_discarded() ? Json() : detail::member(doc, "skills");
        if (skills.is_string()) {
          auto extra = inside(*version, skills.get<std::string>());
          bool same = !skill_dirs.empty() && extra && extra->lexically_normal() == skill_dirs.front().lexically_normal();
          if (extra && !same && fs::is_directory(*extra, ec)) skill_dirs.push_back(*extra);
        }
      }
      for (const auto& dir : skill_dirs) {
        auto entries = scan_codex_skill_dir(dir, SkillEntryScope::kPlugin, plugin);
        out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
      }
    }
  }
  return out;
}

}  // namespace tw::codex
