#include "drivers/pi/agent_family.h"

#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"
#include "agent_config/agents/editing.h"
#include "base/core/core.h"
#include "platform/folders.h"

namespace tw::pi {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using agents::AgentDetail;
using agents::AgentEntry;
using agents::AgentInput;
using agents::AgentPlace;
using agents::AgentScope;

namespace {

const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The override decision of one settings document, when it has one for the name.
std::optional<bool> override_of(const Json& settings, std::string_view name) {
  const Json* sub = member(settings, "subagents");
  const Json* overrides = sub ? member(*sub, "agentOverrides") : nullptr;
  if (!overrides || !overrides->is_object()) return std::nullopt;
  auto it = overrides->find(std::string(name));
  if (it == overrides->end()) return std::nullopt;
  const Json* disabled = member(*it, "disabled");
  return !(disabled && disabled->is_boolean() && disabled->get<bool>());
}

std::optional<bool> disable_builtins(const Json& settings) {
  const Json* sub = member(settings, "subagents");
  const Json* v = sub ? member(*sub, "disableBuiltins") : nullptr;
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::vector<fs::path> pi_project_roots(const PiAgentPlaces& p) {
  std::vector<fs::path> out;
  std::vector<fs::path> roots = p.workspaces;
  if (p.root) roots.insert(roots.begin(), *p.root);
  for (const auto& r : roots) {
    out.push_back(r / ".agents");
    out.push_back(r / ".pi" / "agents");
  }
  return out;
}

fs::path pi_package_agents(const PiAgentPlaces& p) { return p.pi_home / "npm" / "node_modules" / "pi-subagents" / "agents"; }

Json pi_project_settings(const PiAgentPlaces& p) {
  return p.root ? agents::read_settings_or_null(*p.root / ".pi" / "settings.json") : Json();
}

}  // namespace

bool pi_agent_enabled(std::string_view name, bool builtin, const Json& global, const Json& project) {
  if (auto o = override_of(project, name)) return *o;
  std::optional<bool> project_builtins = builtin ? disable_builtins(project) : std::nullopt;
  if (project_builtins && *project_builtins) return false;
  if (auto o = override_of(global, name)) return *o;
  if (builtin && !project_builtins) {
    if (auto g = disable_builtins(global); g && *g) return false;
  }
  return true;
}

std::vector<AgentEntry> list_pi_agents(const PiAgentPlaces& p) {
  std::vector<AgentEntry> out;
  auto merge = [&out](std::vector<AgentEntry> more) {
    for (auto& e : more) {
      std::erase_if(out, [&](const AgentEntry& x) { return x.scope == e.scope && x.name == e.name; });
      out.push_back(std::move(e));
    }
  };
  merge(agents::scan_agents_dir(p.pi_home / "agents", AgentScope::kUser, std::nullopt));
  merge(agents::scan_agents_dir(p.home / ".agents", AgentScope::kUser, std::nullopt));
  if (p.root) {
    merge(agents::scan_agents_dir(*p.root / ".agents", AgentScope::kProject, std::nullopt));
    merge(agents::scan_agents_dir(*p.root / ".pi" / "agents", AgentScope::kProject, std::nullopt));
  }
  auto package = agents::scan_agents_dir(pi_package_agents(p), AgentScope::kPlugin, std::string("pi-subagents"));
  out.insert(out.end(), package.begin(), package.end());
  Json global = agents::read_settings_or_null(p.pi_home / "settings.json");
  Json project = pi_project_settings(p);
  for (auto& e : out) e.enabled = pi_agent_enabled(e.name, e.scope == AgentScope::kPlugin, global, project);
  return out;
}

AgentDetail read_pi_agent(std::string_view id, const PiAgentPlaces& p) {
  auto [scope, path] = agents::resolve_agent_file(id, {p.pi_home / "agents", p.home / ".agents"}, pi_project_roots(p), {pi_package_agents(p)});
  AgentDetail d = agents::agent_detail_of(path, scope, agents::read_agent_markdown_file(path));
  if (scope == AgentScope::kPlugin) d.plugin = "pi-subagents";
  d.enabled = pi_agent_enabled(d.name, scope == AgentScope::kPlugin, agents::read_settings_or_null(p.pi_home / "settings.json"), pi_project_settings(p));
  return d;
}

fs::path pi_agent_folder(const PiAgentPlaces& p, AgentScope scope) {
  if (scope == AgentScope::kPlugin) throw AppError::invalid("插件子智能体只读");
  if (scope == AgentScope::kProject) {
    if (!p.root) throw AppError::invalid("项目级子智能体需要活动工作区");
    return *p.root / ".pi" / "agents";
  }
  return p.pi_home / "agents";
}

fs::path resolve_pi_agent_file(std::string_view id, const PiAgentPlaces& p) {
  if (agents::parse_agent_id(id).first == AgentScope::kPlugin) throw AppError::invalid("插件子智能体只读");
  return agents::resolve_agent_file(id, {p.pi_home / "agents", p.home / ".agents"}, pi_project_roots(p), {}).second;
}

void set_pi_agent_override(Json& settings, std::string_view name, bool enabled) {
  if (!settings.is_object()) settings = Json::object();
  Json& sub = settings["subagents"];
  if (!sub.is_object()) sub = Json::object();
  Json& overrides = sub["agentOverrides"];
  if (!overrides.is_object()) overrides = Json::object();
  Json& entry = overrides[std::string(name)];
  if (!entry.is_object()) entry = Json::object();
  if (!enabled) {
    entry["disabled"] = true;
    return;
  }
  entry.erase("disabled");
  if (entry.empty()) overrides.erase(std::string(name));
  if (overrides.empty()) sub.erase("agentOverrides");
  if (sub.empty()) settings.erase("subagents");
}

void set_pi_agent_enabled(const PiAgentPlaces& p, std::string_view name, AgentScope scope, bool enabled) {
  fs::path file;
  if (scope == AgentScope::kProject) {
    if (!p.root) throw AppError::invalid("项目级需要活动工作区");
    file = *p.root / ".pi" / "settings.json";
  } else {
    file = p.pi_home / "settings.json";
  }
  config_files::with_file_edit_lock(file, [&] {
    Json settings = config_files::read_json_file(file);
    set_pi_agent_override(settings, name, enabled);
    config_files::write_json_file(file, settings);
  });
}

agents::AgentFamily pi_agent_family(std::function<fs::path()> pi_home) {
  auto places = [pi_home](const AgentPlace& p) {
    auto home = platform::home_dir();
    if (!home) throw AppError::internal("home_dir unavailable");
    return PiAgentPlaces{*home, pi_home(), p.root, p.workspaces};
  };
  agents::AgentFamily f;
  f.list = [places](const AgentPlace& p) { return list_pi_agents(places(p)); };
  f.read = [places](const AgentPlace& p, const std::string& id) { return read_pi_agent(id, places(p)); };
  f.create = [places](const AgentPlace& p, AgentScope scope, const AgentInput& in) {
    return agents::create_agent_file(pi_agent_folder(places(p), scope), in);
  };
  f.update = [places](const AgentPlace& p, const std::string& id, const AgentInput& in) {
    agents::update_agent_file(resolve_pi_agent_file(id, places(p)), in);
  };
  f.remove = [places](const AgentPlace& p, const std::string& id) { agents::trash_agent_file(resolve_pi_agent_file(id, places(p))); };
  f.set_enabled = [places](const AgentPlace& p, const std::string& name, AgentScope scope, const std::optional<std::string>&,
                           bool enabled) { set_pi_agent_enabled(places(p), name, scope, enabled); };
  f.user_dir = [pi_home] { return pi_home() / "agents"; };
  return f;
}

}  // namespace tw::pi
