// Sub-agents of Claude Code and Qoder (and the families that share Claude Code's folders):
// the user, project and plugin folders scanned, each agent's switch read from the deny
// entries, and one agent read by its id. An id names a file only when that file is a real
// .md file inside the folders of the id's scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_config/agents/frontmatter.h"

namespace tw::agents {

struct AgentEntry {
  std::string id;
  std::string name;
  std::string description;
  AgentScope scope = AgentScope::kUser;
  std::optional<std::string> plugin;
  std::optional<std::string> plugin_scope;
  std::string origin_path;
  bool enabled = true;
  bool operator==(const AgentEntry&) const = default;
};
// id, name, description, scope, plugin, pluginScope, originPath, enabled.
nlohmann::ordered_json agent_entry_to_json(const AgentEntry& e);

struct AgentDetail {
  std::string name, description, system_prompt;
  AgentScope scope = AgentScope::kUser;
  std::optional<std::string> plugin;
  std::optional<std::string> plugin_scope;
  bool enabled = true;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> color;
  std::string origin_path;
};
// name, description, systemPrompt, scope, plugin, pluginScope, enabled, model, tools,
// color, originPath.
nlohmann::ordered_json agent_detail_to_json(const AgentDetail& d);

// Every regular .md file under the folder (sub-folders included, links not followed) with
// a front-matter name, in the walk's order. An unreadable file is logged and skipped.
std::vector<AgentEntry> scan_agents_dir(const std::filesystem::path& folder, AgentScope scope,
                                        const std::optional<std::string>& plugin);

// Where one family keeps its agents: <home>/<dir> and, with a workspace, <root>/<dir>
// (dir ".claude" or ".qoder").
struct ClaudeAgentPlaces {
  std::filesystem::path family_home;               // e.g. ~/.claude
  std::optional<std::filesystem::path> project;    // e.g. <root>/.claude
  // Where else a project agent's id may point (every known workspace's <root>/<dir>), for
  // the changes that name an agent without naming its workspace.
  std::vector<std::filesystem::path> other_projects = {};
};

// User agents, project agents, then every cached plugin's agents (its newest version
// folder), each switched by its deny entry (project agents by the project's
// settings.local.json, the others by the user's settings.json); a plugin agent's
// pluginScope is "project" when the workspace's settings enable its plugin.
std::vector<AgentEntry> list_claude_agents(const ClaudeAgentPlaces& places);

// The plugin folder's name two levels above the nearest "agents" folder of the path.
std::optional<std::string> plugin_name_from_agent_path(const std::filesystem::path& path);

// The file an id names, when it is a regular .md file (not a link) whose real path lies
// inside the folder of the id's scope (user: <home>/agents, project: <project>/agents or
// one of the other projects' agents folders,
// plugin: <home>/plugins/cache, only when `allow_plugin`). Invalid "非法 agentId: {id}"
// otherwise; the scope word's errors as parse_agent_id's.
std::pair<AgentScope, std::filesystem::path> resolve_claude_agent_file(std::string_view id, const ClaudeAgentPlaces& places,
                                                                       bool allow_plugin);

// The same check for any family: the id's path must be a regular .md file (not a link)
// whose real path lies inside one of the roots of its scope.
std::pair<AgentScope, std::filesystem::path> resolve_agent_file(std::string_view id,
                                                                const std::vector<std::filesystem::path>& user_roots,
                                                                const std::vector<std::filesystem::path>& project_roots,
                                                                const std::vector<std::filesystem::path>& plugin_roots);

// The agent an id names, read in full. Errors: resolve_claude_agent_file's, Io "read {}: {}".
AgentDetail read_claude_agent(std::string_view id, const ClaudeAgentPlaces& places);

// A markdown agent file's front matter and prompt. Io "read {}: {}".
ParsedAgent read_agent_markdown_file(const std::filesystem::path& path);
// The detail shown for a parsed agent file (`enabled` left to the family).
AgentDetail agent_detail_of(const std::filesystem::path& path, AgentScope scope, const ParsedAgent& a);

}  // namespace tw::agents
