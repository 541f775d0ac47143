#include "agent_config/agents/listing.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_config/agents/deny_entries.h"
#include "base/config_files/config_files.h"
#include "base/core/core.h"

namespace tw::agents {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;
using Json = nlohmann::json;

namespace {

OJ opt_text(const std::optional<std::string>& v) { return v ? OJ(*v) : OJ(nullptr); }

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

Json read_settings_or_null(const fs::path& file) {
  try {
    return config_files::read_json_file(file);
  } catch (const std::exception& e) {
    log_line("[agents]", "read " + file.string() + " failed: " + e.what());
    return nullptr;
  }
}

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
  return scan_agents_dirs({{folder, scope, plugin}});
}

std::vector<AgentEntry> scan_agents_dirs(const std::vector<AgentFolder>& folders) {
  std::vector<Found> files;
  for (const auto& f : folders) walk_agents_dir(f.path, f.scope, f.plugin, files);
  return entries_of(files);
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
