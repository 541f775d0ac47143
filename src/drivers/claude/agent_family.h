// Sub-agents in Claude Code's layout, which Qoder shares under its own folder name: the
// user, project and plugin folders scanned, each agent's switch read from the deny entries
// of the settings files, one agent read by its id, and the changes. An id names a file only
// when that file is a real .md file inside the folders of the id's scope; plugin agents
// are read-only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_config/agents/family.h"

namespace tw::claude {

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
std::vector<agents::AgentEntry> list_claude_agents(const ClaudeAgentPlaces& places);

// The plugin folder's name two levels above the nearest "agents" folder of the path.
std::optional<std::string> plugin_name_from_agent_path(const std::filesystem::path& path);

// The file an id names, when it is a regular .md file (not a link) whose real path lies
// inside the folder of the id's scope (user: <home>/agents, project: <project>/agents or
// one of the other projects' agents folders,
// plugin: <home>/plugins/cache, only when `allow_plugin`). Invalid "非法 agentId: {id}"
// otherwise; the scope word's errors as parse_agent_id's.
std::pair<agents::AgentScope, std::filesystem::path> resolve_claude_agent_file(std::string_view id, const ClaudeAgentPlaces& places,
                                                                       bool allow_plugin);

// The agent an id names, read in full. Errors: resolve_claude_agent_file's, Io "read {}: {}".
agents::AgentDetail read_claude_agent(std::string_view id, const ClaudeAgentPlaces& places);

// The folder of a new agent: <family home>/agents or <project>/agents. Invalid
// "插件子智能体只读", "项目级子智能体需要活动工作区".
std::filesystem::path claude_agent_folder(const ClaudeAgentPlaces& places, agents::AgentScope scope);

// The definition over the id's file: other front-matter keys stay, the body is the input's
// prompt, the file name stays. One edit under the file's lock. Invalid "插件子智能体只读",
// the id's errors, the name rule, the front matter's; Io "read {}: {}".
void update_claude_agent(std::string_view id, const ClaudeAgentPlaces& places, const agents::AgentInput& input);

// Moves the id's file to the trash. Invalid "插件子智能体只读", the id's errors; Io
// "delete {}: {}".
void delete_claude_agent(std::string_view id, const ClaudeAgentPlaces& places);

// The agent's deny entry added (off) or removed (on) in the settings file of its scope:
// project → <project>/settings.local.json, user and plugin → <family home>/settings.json.
// Invalid "项目级需要活动工作区"; the settings reader's and writer's errors.
void set_claude_agent_enabled(const ClaudeAgentPlaces& places, std::string_view name, agents::AgentScope scope,
                              const std::optional<std::string>& plugin, bool enabled);

// Claude Code's folders under ~/<dir> and <workspace>/<dir> (".claude", or ".qoder" for
// Qoder). `edits_refused`: create, update and delete answer Invalid with this text (Hermes
// lists and switches Claude Code's agents but does not edit them).
agents::AgentFamily claude_agent_family(std::string dir, std::optional<std::string> edits_refused = std::nullopt);

}  // namespace tw::claude
