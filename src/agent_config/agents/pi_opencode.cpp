#include "agent_config/agents/pi_opencode.h"

#include "base/config_files/config_files.h"
#include "base/core/core.h"

namespace tw::agents {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

Json settings_or_null(const fs::path& file) {
  try {
    return config_files::read_json_file(file);
  } catch (const std::exception& e) {
    log_line("[agents]", "read " + file.string() + " failed: " + e.what());
    return nullptr;
  }
}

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
  return p.root ? settings_or_null(*p.root / ".pi" / "settings.json") : Json();
}

AgentDetail detail_of(const fs::path& path, AgentScope scope, const ParsedAgent& a) {
  AgentDetail d;
  d.name = a.name.value_or("");
  d.description = a.description.value_or("");
  d.system_prompt = a.system_prompt;
  d.scope = scope;
  d.model = a.model;
  d.tools = a.tools;
  d.color = a.color;
  d.origin_path = path.string();
  return d;
}

ParsedAgent read_parsed(const fs::path& path) {
  std::error_code ec;
  auto text = read_file(path, ec);
  if (!text) throw AppError::io("read " + path.string() + ": " + ec.message());
  return parse_agent_markdown(*text);
}

std::vector<fs::path> opencode_project_roots(const OpencodeAgentPlaces& p) {
  std::vector<fs::path> out;
  if (p.root) out.push_back(*p.root / ".opencode" / "agents");
  for (const auto& w : p.workspaces) out.push_back(w / ".opencode" / "agents");
  return out;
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
  merge(scan_agents_dir(p.pi_home / "agents", AgentScope::kUser, std::nullopt));
  merge(scan_agents_dir(p.home / ".agents", AgentScope::kUser, std::nullopt));
  if (p.root) {
    merge(scan_agents_dir(*p.root / ".agents", AgentScope::kProject, std::nullopt));
    merge(scan_agents_dir(*p.root / ".pi" / "agents", AgentScope::kProject, std::nullopt));
  }
  auto package = scan_agents_dir(pi_package_agents(p), AgentScope::kPlugin, std::string("pi-subagents"));
  out.insert(out.end(), package.begin(), package.end());
  Json global = settings_or_null(p.pi_home / "settings.json");
  Json project = pi_project_settings(p);
  for (auto& e : out) e.enabled = pi_agent_enabled(e.name, e.scope == AgentScope::kPlugin, global, project);
  return out;
}

AgentDetail read_pi_agent(std::string_view id, const PiAgentPlaces& p) {
  auto [scope, path] = resolve_agent_file(id, {p.pi_home / "agents", p.home / ".agents"}, pi_project_roots(p), {pi_package_agents(p)});
  AgentDetail d = detail_of(path, scope, read_parsed(path));
  if (scope == AgentScope::kPlugin) d.plugin = "pi-subagents";
  d.enabled = pi_agent_enabled(d.name, scope == AgentScope::kPlugin, settings_or_null(p.pi_home / "settings.json"), pi_project_settings(p));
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
  if (parse_agent_id(id).first == AgentScope::kPlugin) throw AppError::invalid("插件子智能体只读");
  return resolve_agent_file(id, {p.pi_home / "agents", p.home / ".agents"}, pi_project_roots(p), {}).second;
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

std::vector<AgentEntry> list_opencode_agents(const OpencodeAgentPlaces& p) {
  std::vector<AgentEntry> out;
  auto add = [&out](const fs::path& folder, AgentScope scope) {
    for (auto& e : scan_agents_dir(folder, scope, std::nullopt)) {
      ParsedAgent a;
      std::error_code ec;
      if (auto text = read_file(e.origin_path, ec)) a = parse_agent_markdown(*text);
      if (a.mode == "primary") continue;
      if (std::any_of(out.begin(), out.end(), [&](const AgentEntry& x) { return x.name == e.name; })) continue;
      e.enabled = a.disable != true;
      out.push_back(std::move(e));
    }
  };
  if (p.root) add(*p.root / ".opencode" / "agents", AgentScope::kProject);
  add(p.config_home / "opencode" / "agents", AgentScope::kUser);
  return out;
}

AgentDetail read_opencode_agent(std::string_view id, const OpencodeAgentPlaces& p) {
  auto [scope, path] = resolve_agent_file(id, {p.config_home / "opencode" / "agents"}, opencode_project_roots(p), {});
  ParsedAgent a = read_parsed(path);
  AgentDetail d = detail_of(path, scope, a);
  d.enabled = a.disable != true;
  return d;
}

void set_opencode_agent_enabled(const OpencodeAgentPlaces& p, std::string_view name, AgentScope scope, bool enabled) {
  if (scope == AgentScope::kPlugin) throw AppError::invalid("opencode 无插件子智能体");
  fs::path folder;
  if (scope == AgentScope::kProject) {
    if (!p.root) throw AppError::invalid("项目级需要活动工作区");
    folder = *p.root / ".opencode" / "agents";
  } else {
    folder = p.config_home / "opencode" / "agents";
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw AppError::invalid("agents 目录不存在: " + folder.string());
  for (const auto& e : scan_agents_dir(folder, scope, std::nullopt)) {
    if (e.name != name) continue;
    const fs::path file = e.origin_path;
    config_files::with_file_edit_lock(file, [&] {
      std::error_code rec;
      auto text = read_file(file, rec);
      if (!text) throw AppError::io("read " + file.string() + ": " + rec.message());
      const std::string out = set_agent_disable_flag(*text, !enabled);
      try {
        config_files::replace_file(file, out);
      } catch (const std::system_error& se) {
        throw AppError::io("write " + file.string() + ": " + se.code().message());
      }
    });
    return;
  }
  throw AppError::invalid("未找到子智能体: " + std::string(name));
}

}  // namespace tw::agents
