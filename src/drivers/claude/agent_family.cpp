#include "drivers/claude/agent_family.h"

#include <set>

#include <nlohmann/json.hpp>

#include "agent_config/agents/deny_entries.h"
#include "agent_config/agents/editing.h"
#include "agent_config/palette/palette.h"
#include "agent_config/plugins/plugins.h"
#include "base/core/core.h"
#include "platform/folders.h"

namespace tw::claude {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using agents::AgentDetail;
using agents::AgentEntry;
using agents::AgentInput;
using agents::AgentPlace;
using agents::AgentScope;

std::vector<AgentEntry> list_claude_agents(const ClaudeAgentPlaces& places) {
  Json user = agents::read_settings_or_null(places.family_home / "settings.json");
  Json shared = places.project ? agents::read_settings_or_null(*places.project / "settings.json") : Json();
  Json local = places.project ? agents::read_settings_or_null(*places.project / "settings.local.json") : Json();

  std::vector<agents::AgentFolder> folders;
  folders.push_back({places.family_home / "agents", AgentScope::kUser, std::nullopt});
  if (places.project) folders.push_back({*places.project / "agents", AgentScope::kProject, std::nullopt});
  const fs::path cache = places.family_home / "plugins" / "cache";
  std::error_code ec;
  if (fs::is_directory(cache, ec)) {
    for (const auto& market : fs::directory_iterator(cache, ec)) {
      std::error_code sec;
      if (market.symlink_status(sec).type() != fs::file_type::directory) continue;
      for (const auto& plugin : fs::directory_iterator(market.path(), sec)) {
        std::error_code pec;
        if (plugin.symlink_status(pec).type() != fs::file_type::directory) continue;
        auto version = palette::first_sorted_subdir(plugin.path());
        if (!version) continue;
        folders.push_back({*version / "agents", AgentScope::kPlugin, plugin.path().filename().string()});
      }
    }
  }
  std::vector<AgentEntry> out = agents::scan_agents_dirs(folders);
  std::set<std::string> project_plugins = plugins::enabled_plugin_names(shared);
  for (const auto& n : plugins::enabled_plugin_names(local)) project_plugins.insert(n);
  for (auto& e : out) {
    const Json& settings = e.scope == AgentScope::kProject ? local : user;
    e.enabled = !agents::is_denied(settings, agents::agent_deny_entry(e.name, e.plugin));
    if (e.scope == AgentScope::kPlugin && e.plugin) e.plugin_scope = project_plugins.count(*e.plugin) ? "project" : "user";
  }
  return out;
}

std::optional<std::string> plugin_name_from_agent_path(const fs::path& path) {
  for (fs::path p = path.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (p.filename() == "agents") {
      fs::path plugin = p.parent_path().parent_path();
      if (plugin.empty() || plugin == plugin.root_path()) return std::nullopt;
      return plugin.filename().string();
    }
  }
  return std::nullopt;
}

std::pair<AgentScope, fs::path> resolve_claude_agent_file(std::string_view id, const ClaudeAgentPlaces& places,
                                                          bool allow_plugin) {
  std::vector<fs::path> projects;
  if (places.project) projects.push_back(*places.project / "agents");
  for (const auto& p : places.other_projects) projects.push_back(p / "agents");
  std::vector<fs::path> plugins;
  if (allow_plugin) plugins.push_back(places.family_home / "plugins" / "cache");
  return agents::resolve_agent_file(id, {places.family_home / "agents"}, projects, plugins);
}

AgentDetail read_claude_agent(std::string_view id, const ClaudeAgentPlaces& places) {
  auto [scope, path] = resolve_claude_agent_file(id, places, true);
  AgentDetail d = agents::agent_detail_of(path, scope, agents::read_agent_markdown_file(path));
  if (scope == AgentScope::kPlugin) d.plugin = plugin_name_from_agent_path(path);
  Json settings = scope == AgentScope::kProject && places.project ? agents::read_settings_or_null(*places.project / "settings.local.json")
                                                                   : agents::read_settings_or_null(places.family_home / "settings.json");
  d.enabled = !agents::is_denied(settings, agents::agent_deny_entry(d.name, d.plugin));
  return d;
}

std::filesystem::path claude_agent_folder(const ClaudeAgentPlaces& places, AgentScope scope) {
  if (scope == AgentScope::kPlugin) throw AppError::invalid("插件子智能体只读");
  if (scope == AgentScope::kProject) {
    if (!places.project) throw AppError::invalid("项目级子智能体需要活动工作区");
    return *places.project / "agents";
  }
  return places.family_home / "agents";
}

void update_claude_agent(std::string_view id, const ClaudeAgentPlaces& places, const AgentInput& input) {
  if (agents::parse_agent_id(id).first == AgentScope::kPlugin) throw AppError::invalid("插件子智能体只读");
  agents::update_agent_file(resolve_claude_agent_file(id, places, false).second, input);
}

void delete_claude_agent(std::string_view id, const ClaudeAgentPlaces& places) {
  if (agents::parse_agent_id(id).first == AgentScope::kPlugin) throw AppError::invalid("插件子智能体只读");
  agents::trash_agent_file(resolve_claude_agent_file(id, places, false).second);
}

void set_claude_agent_enabled(const ClaudeAgentPlaces& places, std::string_view name, AgentScope scope,
                              const std::optional<std::string>& plugin, bool enabled) {
  fs::path file;
  if (scope == AgentScope::kProject) {
    if (!places.project) throw AppError::invalid("项目级需要活动工作区");
    file = *places.project / "settings.local.json";
  } else {
    file = places.family_home / "settings.json";
  }
  agents::set_denied_in_file(file, agents::agent_deny_entry(name, plugin), !enabled);
}

namespace {

ClaudeAgentPlaces places_of(const std::string& dir, const AgentPlace& p) {
  auto home = platform::home_dir();
  if (!home) throw AppError::internal("home_dir unavailable");
  ClaudeAgentPlaces c{*home / dir, std::nullopt};
  if (p.root) c.project = *p.root / dir;
  for (const auto& w : p.workspaces) c.other_projects.push_back(w / dir);
  return c;
}

}  // namespace

agents::AgentFamily claude_agent_family(std::string dir, std::optional<std::string> edits_refused) {
  agents::AgentFamily f;
  f.list = [dir](const AgentPlace& p) { return list_claude_agents(places_of(dir, p)); };
  f.read = [dir](const AgentPlace& p, const std::string& id) { return read_claude_agent(id, places_of(dir, p)); };
  auto refuse = [edits_refused] {
    if (edits_refused) throw AppError::invalid(*edits_refused);
  };
  f.create = [dir, refuse](const AgentPlace& p, AgentScope scope, const AgentInput& in) {
    refuse();
    return agents::create_agent_file(claude_agent_folder(places_of(dir, p), scope), in);
  };
  f.update = [dir, refuse](const AgentPlace& p, const std::string& id, const AgentInput& in) {
    refuse();
    update_claude_agent(id, places_of(dir, p), in);
  };
  f.remove = [dir, refuse](const AgentPlace& p, const std::string& id) {
    refuse();
    delete_claude_agent(id, places_of(dir, p));
  };
  f.set_enabled = [dir](const AgentPlace& p, const std::string& name, AgentScope scope,
                        const std::optional<std::string>& plugin, bool enabled) {
    set_claude_agent_enabled(places_of(dir, p), name, scope, plugin, enabled);
  };
  f.user_dir = [dir] { return places_of(dir, AgentPlace{}).family_home / "agents"; };
  return f;
}

}  // namespace tw::claude
