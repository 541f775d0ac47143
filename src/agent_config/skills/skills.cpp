// The skill records, the settings reads the families' listings share, and the removal of
// a skill folder inside its root.
#include "agent_config/skills/skills.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "agent_config/agents/deny_entries.h"
#include "agent_config/palette/palette.h"
#include "base/config_files/config_files.h"
#include "base/config_files/yaml_tree.h"
#include "base/core/core.h"
#include "base/text/text.h"
#include "platform/folders.h"

namespace tw::skills {

namespace {

using Json = nlohmann::json;

bool inside(const fs::path& root, const fs::path& target) {
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

}  // namespace

// A settings file as the listing uses it: a damaged one is logged and counts as nothing.
Json read_skill_settings(const std::optional<fs::path>& file) {
  if (!file) return Json();
  try {
    return config_files::read_json_file(*file);
  } catch (const std::exception& e) {
    log_line("[skills]", "read " + file->string() + " failed: " + e.what());
    return Json();
  }
}

fs::path skill_home() {
  auto home = platform::home_dir();
  if (!home) throw AppError::internal("home_dir unavailable");
  return *home;
}

void append_scanned_skills(std::vector<SkillEntry>& out, const std::vector<palette::PaletteEntry>& found, SkillScope scope) {
  for (const auto& f : found) out.push_back(skill_entry_from_scan(f, scope));
}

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
