// The shared skill listing and switch, the Codex skill template and the Hermes removal.
#include "agent_config/skills/skills.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent_config/agents/agents.h"
#include "agent_config/palette/palette.h"
#include "base/config_files/config_files.h"
#include "base/config_files/yaml_tree.h"
#include "base/core/core.h"
#include "base/text/text.h"
#include "platform/folders.h"

namespace tw::skills {

namespace {

using Json = nlohmann::json;

// A settings file as the listing uses it: a damaged one is logged and counts as nothing.
Json read_settings_or_null(const std::optional<fs::path>& file) {
  if (!file) return Json();
  try {
    return config_files::read_json_file(*file);
  } catch (const std::exception& e) {
    log_line("[skills]", "read " + file->string() + " failed: " + e.what());
    return Json();
  }
}

fs::path home_or_fail() {
  auto home = platform::home_dir();
  if (!home) throw AppError::internal("home_dir unavailable");
  return *home;
}

void append(std::vector<SkillEntry>& out, const std::vector<palette::PaletteEntry>& found, SkillScope scope) {
  for (const auto& f : found) out.push_back(skill_entry_from_scan(f, scope));
}

// C0 controls, DEL, C1 controls (U+0080..U+009F, two bytes in UTF-8) and the seven
// characters no file name on every system may hold.
bool has_illegal_name_char(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    if (std::string_view("\"*:<>?|").find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return false;
}

// The words of the name (split at Unicode white space) joined by "-", lower-cased.
std::string folder_name_of(std::string_view name) {
  std::string joined;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += '-';
    joined += word;
    word.clear();
  };
  for (size_t i = 0; i < name.size();) {
    if (size_t n = helpers::white_space_at(name, i)) {
      flush();
      i += n;
    } else {
      word += name[i++];
    }
  }
  flush();
  return helpers::lower(joined);
}

// One front-matter line of a new skill. The emitter leaves a plain scalar plain and quotes
// one that would read back as another value ("Use when: x", "yes", "", "#tag"); a value no
// YAML reader would take (control characters, noncharacters) is refused with `refusal`.
std::string front_matter_line(const char* key, const std::string& value, const char* refusal) {
  config_files::YamlValue map = config_files::YamlValue::mapping();
  map.insert(key, config_files::YamlValue::string(value));
  std::string yaml;
  try {
    yaml = config_files::emit_yaml(map);
  } catch (const std::exception&) {
    throw AppError::invalid(refusal);
  }
  if (!yaml.empty() && yaml.back() != '\n') yaml += '\n';
  return yaml;
}

// Creates the file (it must not exist) with the text; the failing call's error, else none.
std::error_code write_new_file(const fs::path& file, std::string_view text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code err;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = {errno, std::generic_category()};
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = {errno, std::generic_category()};
  return err;
}

bool inside(const fs::path& root, const fs::path& target) {
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

}  // namespace

std::optional<SkillScope> skill_scope_from_name(std::string_view name) {
  if (name == "user") return SkillScope::kUser;
  if (name == "workspace") return SkillScope::kWorkspace;
  if (name == "plugin") return SkillScope::kPlugin;
  return std::nullopt;
}

nlohmann::ordered_json skill_entry_to_json(const SkillEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["description"] = e.description;
  j["scope"] = palette::skill_scope_name(e.scope);
  j["plugin"] = e.plugin ? nlohmann::ordered_json(*e.plugin) : nlohmann::ordered_json(nullptr);
  j["pluginScope"] = e.plugin_scope ? nlohmann::ordered_json(*e.plugin_scope) : nlohmann::ordered_json(nullptr);
  j["originPath"] = e.origin_path;
  j["enabled"] = e.enabled;
  return j;
}

std::string skill_entries_json_text(const std::vector<SkillEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back(skill_entry_to_json(e));
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SkillEntry skill_entry_from_scan(const palette::PaletteEntry& found, SkillScope scope) {
  SkillEntry e;
  e.name = found.name;
  e.description = found.description;
  e.origin_path = found.origin_path;
  e.plugin = found.plugin;
  e.scope = scope;
  e.id = std::string(palette::skill_scope_name(scope)) + "|" + e.origin_path;
  return e;
}

bool is_skill_enabled(const SkillEntry& e, const Json& user, const Json& workspace_local) {
  const Json& governing = e.scope == SkillScope::kWorkspace ? workspace_local : user;
  return !agents::is_denied(governing, agents::skill_deny_entry(e.name));
}

bool lookup_enabled_plugin(std::string_view plugin, const Json& first, const Json& second) {
  for (const Json* settings : {&first, &second}) {
    if (!settings->is_object()) continue;
    auto it = settings->find("enabledPlugins");
    if (it == settings->end() || !it->is_object()) continue;
    for (const auto& [key, on] : it->items()) {
      if (on.is_boolean() && on.get<bool>() && std::string_view(key).substr(0, key.find('@')) == plugin) return true;
    }
  }
  return false;
}

std::vector<SkillEntry> list_claude_skills_in(const fs::path& home, const std::optional<fs::path>& root,
                                              bool qoder) {
  const std::string dir = qoder ? ".qoder" : ".claude";
  const fs::path family = home / dir;
  std::optional<fs::path> project;
  if (root) project = *root / dir;
  std::vector<SkillEntry> out;
  append(out, palette::scan_skill_dirs(family / "skills", std::nullopt, SkillScope::kUser, qoder), SkillScope::kUser);
  if (project) {
    append(out, palette::scan_skill_dirs(*project / "skills", std::nullopt, SkillScope::kWorkspace, qoder),
           SkillScope::kWorkspace);
  }
  append(out, palette::scan_plugin_skills(family / "plugins" / "cache", std::nullopt), SkillScope::kPlugin);
  if (qoder) {
    append(out, palette::scan_skill_dirs(home / ".agents" / "skills", std::nullopt, SkillScope::kUser, true),
           SkillScope::kUser);
  }
  Json user = read_settings_or_null(family / "settings.json");
  Json shared = project ? read_settings_or_null(*project / "settings.json") : Json();
  Json local = project ? read_settings_or_null(*project / "settings.local.json") : Json();
  for (auto& e : out) {
    e.enabled = is_skill_enabled(e, user, local);
    if (e.scope == SkillScope::kPlugin && e.plugin) {
      e.plugin_scope = lookup_enabled_plugin(*e.plugin, shared, local) ? "project" : "user";
    }
  }
  return out;
}

std::vector<SkillEntry> list_claude_skills(const std::optional<fs::path>& root, bool qoder) {
  return list_claude_skills_in(home_or_fail(), root, qoder);
}

std::vector<SkillEntry> list_hermes_skills(const fs::path& hermes_home) {
  std::vector<SkillEntry> out;
  append(out, palette::scan_skill_dirs(hermes_home / "skills", std::nullopt, SkillScope::kUser, false),
         SkillScope::kUser);
  return out;
}

void set_claude_skill_enabled_in(const fs::path& home, const std::optional<fs::path>& root, std::string_view name,
                                 SkillScope scope, bool enabled, bool qoder) {
  const std::string dir = qoder ? ".qoder" : ".claude";
  fs::path file;
  if (scope == SkillScope::kWorkspace) {
    if (!root) throw AppError::invalid("workspace required for workspace skill");
    file = *root / dir / "settings.local.json";
  } else {
    file = home / dir / "settings.json";
  }
  agents::set_denied_in_file(file, agents::skill_deny_entry(name), !enabled);
}

void set_claude_skill_enabled(const std::optional<fs::path>& root, std::string_view name, SkillScope scope,
                              bool enabled, bool qoder) {
  set_claude_skill_enabled_in(home_or_fail(), root, name, scope, enabled, qoder);
}

std::string create_codex_skill_dir(const fs::path& codex_home, std::string_view raw_name,
                                   std::string_view raw_description) {
  const fs::path skills_root = codex_home / "skills";
  const std::string name(helpers::trim_unicode(raw_name));
  if (name.empty()) throw AppError::invalid("技能名不能为空");
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    throw AppError::invalid("技能名不能包含路径分隔符");
  }
  if (has_illegal_name_char(name)) throw AppError::invalid("技能名包含非法字符");
  const std::string folder = folder_name_of(name);
  if (folder.empty() || folder.front() == '.') throw AppError::invalid("技能名无效");
  const fs::path skill_dir = skills_root / folder;
  std::error_code ec;
  if (fs::symlink_status(skill_dir, ec).type() != fs::file_type::not_found) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw AppError::io("创建目录 " + skill_dir.string() + " 失败: " + ec.message());
    }
    throw AppError::invalid("技能「" + skill_dir.string() + "」已存在");
  }
  ec.clear();
  std::string description(helpers::trim_unicode(raw_description));
  for (char& c : description) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // The front matter is built before anything is created, so a value the emitter refuses
  // leaves no empty folder behind.
  const std::string text = "---\n" + front_matter_line("name", name, "技能名包含非法字符") +
                           front_matter_line("description", description, "技能描述包含非法字符") +
                           "---\n\n<!-- 在此编写技能正文 -->\n";
  fs::create_directories(skills_root, ec);
  if (ec) throw AppError::io("创建目录 " + skill_dir.string() + " 失败: " + ec.message());
  // The last step creates the skill's own folder and fails when something took the name
  // meanwhile, so an existing skill is never written into.
  if (!fs::create_directory(skill_dir, ec) || ec) {
    if (!ec) throw AppError::invalid("技能「" + skill_dir.string() + "」已存在");
    throw AppError::io("创建目录 " + skill_dir.string() + " 失败: " + ec.message());
  }
  if (auto err = write_new_file(skill_dir / "SKILL.md", text)) throw AppError::io("写入 SKILL.md 失败: " + err.message());
  return skill_dir.string();
}

void delete_skill_dir(const fs::path& root, std::string_view name) {
  if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos ||
      name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    throw AppError::invalid("非法技能名");
  }
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) throw AppError::invalid("hermes 技能根目录不可读: " + ec.message());
  const fs::path target = fs::canonical(canonical_root / fs::path(std::string(name)), ec);
  if (ec) throw AppError::invalid("技能不存在: " + ec.message());
  if (!inside(canonical_root, target) || target == canonical_root) {
    throw AppError::invalid("目标不在 hermes 技能根目录内，拒绝删除");
  }
  if (!fs::is_directory(target, ec)) throw AppError::invalid("目标不是技能目录，拒绝删除");
  fs::remove_all(target, ec);
  if (ec) throw AppError::io("remove_dir_all: " + ec.message());
}

}  // namespace tw::skills
