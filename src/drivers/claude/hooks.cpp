// Claude-style hook settings: removing a hook group from a settings value by its id, and
// Claude Code's managed settings file.
#include "agent_config/hooks/hooks.h"

#include <nlohmann/json.hpp>
#include "base/json/limited.h"
#include "drivers/claude/claude.h"
#include "drivers/claude/files.h"

namespace tw::claude {

namespace {

std::string_view scope_key(HookScope scope) {
  switch (scope) {
    case HookScope::kUser: return "user";
    case HookScope::kProjectShared: return "project_shared";
    case HookScope::kProjectLocal: return "project_local";
  }
  return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Hook groups and managed settings

void claude_hooks_locate_group(Json& settings, HookScope scope, std::string_view group_id) {
  hooks::HookGroupId id = hooks::parse_hook_group_id(group_id);
  if (id.source_key != scope_key(scope)) throw AppError::invalid("id 与 scope 不匹配");
  if (!settings.is_object() || !settings.contains("hooks") || !settings["hooks"].is_object()) {
    throw AppError::not_found("hooks 字段不存在");
  }
  Json& hooks = settings["hooks"];
  if (!hooks.contains(id.event) || !hooks[id.event].is_array()) {
    throw AppError::not_found("hooks." + id.event + " 不存在");
  }
  Json& groups = hooks[id.event];
  if (id.index >= groups.size()) {
    throw AppError::not_found("hooks." + id.event + "[" + std::to_string(id.index) + "] 不存在");
  }
  groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(id.index));
  if (groups.empty()) hooks.erase(id.event);
}

std::vector<fs::path> claude_managed_settings_paths() {
  // Where Claude Code looks for administrator-managed settings on Linux.
  return {"/etc/claude-code/managed-settings.json"};
}

std::optional<Json> read_claude_managed_settings(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    std::string error;
    auto text = detail::read_text_file(path, &error);
    if (!text) {
      log_line("[hooks]", "read " + path.string() + " failed: read " + path.string() + ": " + error);
      return std::nullopt;
    }
    Json doc = tw::json::parse_limited<Json>(*text, false);
    if (doc.is_discarded()) {
      log_line("[hooks]", "read " + path.string() + " failed: parse " + path.string() + ": invalid JSON");
      return std::nullopt;
    }
    return doc;
  }
  return std::nullopt;
}

bool managed_disable_all_hooks(const std::vector<fs::path>& paths) {
  auto settings = read_claude_managed_settings(paths);
  if (!settings || !settings->is_object()) return false;
  auto it = settings->find("disableAllHooks");
  return it != settings->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tw::claude
