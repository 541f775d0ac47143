#include "agent_config/agents/deny_entries.h"

#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"

namespace tw::agents {

using Json = nlohmann::json;

std::string skill_deny_entry(std::string_view skill) { return "Skill(" + std::string(skill) + ")"; }

std::string agent_deny_entry(std::string_view agent, const std::optional<std::string>& plugin) {
  return "Agent(" + (plugin ? *plugin + ":" : std::string()) + std::string(agent) + ")";
}

void edit_permissions_deny(Json& settings, std::string_view entry) {
  if (!settings.is_object()) settings = Json::object();
  Json& permissions = settings["permissions"];
  if (!permissions.is_object()) permissions = Json::object();
  auto it = permissions.find("deny");
  if (it == permissions.end()) {
    permissions["deny"] = Json::array({std::string(entry)});
    return;
  }
  if (!it->is_array()) {
    *it = Json::array({std::string(entry)});
    return;
  }
  for (const auto& e : *it) {
    if (e.is_string() && e.get_ref<const std::string&>() == entry) return;
  }
  it->push_back(std::string(entry));
}

void remove_denied_entry(Json& settings, std::string_view entry) {
  if (!settings.is_object()) return;
  auto p = settings.find("permissions");
  if (p == settings.end() || !p->is_object()) return;
  auto d = p->find("deny");
  if (d == p->end() || !d->is_array()) return;
  Json kept = Json::array();
  for (auto& e : *d) {
    if (e.is_string() && e.get_ref<const std::string&>() == entry) continue;
    kept.push_back(std::move(e));
  }
  *d = std::move(kept);
}

bool is_denied(const Json& settings, std::string_view entry) {
  if (!settings.is_object()) return false;
  auto p = settings.find("permissions");
  if (p == settings.end() || !p->is_object()) return false;
  auto d = p->find("deny");
  if (d == p->end() || !d->is_array()) return false;
  for (const auto& e : *d) {
    if (e.is_string() && e.get_ref<const std::string&>() == entry) return true;
  }
  return false;
}

void set_denied_in_file(const std::filesystem::path& file, std::string_view entry, bool denied) {
  config_files::with_file_edit_lock(file, [&] {
    Json settings = config_files::read_json_file(file);
    if (denied) {
      edit_permissions_deny(settings, entry);
    } else {
      remove_denied_entry(settings, entry);
    }
    config_files::write_json_file(file, settings);
  });
}

}  // namespace tw::agents
