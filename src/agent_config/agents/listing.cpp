#include "agent_config/agents/listing.h"

#include <algorithm>
#include <thread>

#include "agent_config/agents/deny_entries.h"
#include "agent_config/palette/palette.h"
#include "agent_config/plugins/plugins.h"
#include "base/config_files/config_files.h"
#include "base/core/core.h"

namespace tw::agents {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;
using Json = nlohmann::json;

namespace {

OJ opt_text(const std::optional<std::string>& v) { return v ? OJ(*v) : OJ(nullptr); }

// A settings file as the listings use it: a damaged one is logged and counts as nothing.
Json read_settings_or_null(const fs::path& file) {
  try {
    return config_files::read_json_file(file);
  } catch (const std::exception& e) {
    log_line("[agents]", "read " + file.string() + " failed: " + e.what());
    return nullptr;
  }
}

bool inside(const fs::path& real, const fs::path& root) {
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return false;
  auto r = real.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++r) {
    if (r == real.end() || *r != *b) return false;
  }
  return r != real.end();
}

}  // namespace

OJ agent_entry_to_json(const AgentEntry& e) {
  OJ j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["description"] = e.description;
  j["scope"] = agent_scope_name(e.scope);
  j["plugin"] = opt_text(e.plugin);
  j["pluginScope"] = opt_text(e.plugin_scope);
  j["originPath"] = e.origin_path;
  j["enabled"] = e.enabled;
  return j;
}

OJ agent_detail_to_json(const AgentDetail& d) {
  OJ j;
  j["name"] = d.name;
  j["description"] = d.description;
  j["systemPrompt"] = d.system_prompt;
  j["scope"] = agent_scope_name(d.scope);
  j["plugin"] = opt_text(d.plugin);
  j["pluginScope"] = opt_text(d.plugin_scope);
  j["enabled"] = d.enabled;
  j["model"] = opt_text(d.model);
  j["tools"] = d.tools ? OJ(*d.tools) : OJ(nullptr);
  j["color"] = opt_text(d.color);
  j["originPath"] = d.origin_path;
  return j;
}

namespace {

struct Found {
  fs::path path;
  AgentScope scope;
  std::optional<std::string> plugin;
};

void walk_agents_dir(const fs::path& folder, AgentScope scope, const std::optional<std::string>& plugin, std::vector<Found>& out) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular || it->path().extension() != ".md") continue;
    out.push_back({it->path(), scope, plugin});
  }
}

// Reading and parsing dominate a large listing; they run on a few threads, each file's
// result in its own slot so the walk's order stays.
std::vector<AgentEntry> entries_of(const std::vector<Found>& files) {
  std::vector<std::optional<ParsedAgent>> parsed(files.size());
  auto work = [&](size_t from, size_t step) {
    for (size_t i = from; i < files.size(); i += step) {
      std::error_code rec;
      auto text = read_file(files[i].path, rec);
      if (!text) {
        log_line("[agents]", "read " + files[i].path.string() + " failed: " + rec.message());
        continue;
      }
      parsed[i] = parse_agent_markdown(*text);
    }
  };
  const size_t threads = std::min<size_t>({files.size() / 64 + 1, std::max(1u, std::thread::hardware_concurrency()), 8});
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work, t, threads);
  work(0, threads);
  for (auto& t : pool) t.join();
  std::vector<AgentEntry> out;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!parsed[i] || !parsed[i]->name) continue;
    AgentEntry e;
    e.id = std::string(agent_scope_name(files[i].scope)) + "|" + files[i].path.string();
    e.name = *parsed[i]->name;
    e.description = parsed[i]->description.value_or("");
    e.scope = files[i].scope;
    e.plugin = files[i].plugin;
    e.origin_path = files[i].path.string();
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::vector<AgentEntry> scan_agents_dir(const fs::path& folder, AgentScope scope, const std::optional<std::string>& plugin) {
  std::vector<Found> files;
  walk_agents_dir(folder, scope, plugin, files);
  return entries_of(files);
}

std::vector<AgentEntry> list_claude_agents(const ClaudeAgentPlaces& places) {
  Json user = read_settings_or_null(places.family_home / "settings.json");
  Json shared = places.project ? read_settings_or_null(*places.project / "settings.json") : Json();
  Json local = places.project ? read_settings_or_null(*places.project / "settings.local.json") : Json();

  std::vector<Found> files;
  walk_agents_dir(places.family_home / "agents", AgentScope::kUser, std::nullopt, files);
  if (places.project) walk_agents_dir(*places.project / "agents", AgentScope::kProject, std::nullopt, files);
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
        walk_agents_dir(*version / "agents", AgentScope::kPlugin, plugin.path().filename().string(), files);
      }
    }
  }
  std::vector<AgentEntry> out = entries_of(files);
  std::set<std::string> project_plugins = plugins::enabled_plugin_names(shared);
  for (const auto& n : plugins::enabled_plugin_names(local)) project_plugins.insert(n);
  for (auto& e : out) {
    const Json& settings = e.scope == AgentScope::kProject ? local : user;
    e.enabled = !is_denied(settings, agent_deny_entry(e.name, e.plugin));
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

std::pair<AgentScope, fs::path> resolve_agent_file(std::string_view id, const std::vector<fs::path>& user_roots,
                                                   const std::vector<fs::path>& project_roots,
                                                   const std::vector<fs::path>& plugin_roots) {
  auto [scope, rest] = parse_agent_id(id);
  auto refuse = [&]() { return AppError::invalid("非法 agentId: " + std::string(id)); };
  fs::path path(rest);
  // The id must be the listed path itself: absolute, without "." or ".." parts.
  if (!path.is_absolute() || path.lexically_normal() != path || path.extension() != ".md") throw refuse();
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) throw refuse();
  fs::path real = fs::canonical(path, ec);
  if (ec) throw refuse();
  const auto& roots = scope == AgentScope::kUser ? user_roots : scope == AgentScope::kProject ? project_roots : plugin_roots;
  for (const auto& root : roots) {
    if (inside(real, root)) return {scope, path};
  }
  throw refuse();
}

std::pair<AgentScope, fs::path> resolve_claude_agent_file(std::string_view id, const ClaudeAgentPlaces& places,
                                                          bool allow_plugin) {
  std::vector<fs::path> projects;
  if (places.project) projects.push_back(*places.project / "agents");
  for (const auto& p : places.other_projects) projects.push_back(p / "agents");
  std::vector<fs::path> plugins;
  if (allow_plugin) plugins.push_back(places.family_home / "plugins" / "cache");
  return resolve_agent_file(id, {places.family_home / "agents"}, projects, plugins);
}

AgentDetail read_claude_agent(std::string_view id, const ClaudeAgentPlaces& places) {
  auto [scope, path] = resolve_claude_agent_file(id, places, true);
  AgentDetail d = agent_detail_of(path, scope, read_agent_markdown_file(path));
  if (scope == AgentScope::kPlugin) d.plugin = plugin_name_from_agent_path(path);
  Json settings = scope == AgentScope::kProject && places.project ? read_settings_or_null(*places.project / "settings.local.json")
                                                                   : read_settings_or_null(places.family_home / "settings.json");
  d.enabled = !is_denied(settings, agent_deny_entry(d.name, d.plugin));
  return d;
}

AgentDetail agent_detail_of(const std::filesystem::path& path, AgentScope scope, const ParsedAgent& a) {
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

ParsedAgent read_agent_markdown_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto text = read_file(path, ec);
  if (!text) throw AppError::io("read " + path.string() + ": " + ec.message());
  return parse_agent_markdown(*text);
}

}  // namespace tw::agents
