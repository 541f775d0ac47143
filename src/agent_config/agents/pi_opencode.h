// Sub-agents of Pi (its own folders and the pi-subagents package, switched in Pi's
// settings).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_config/agents/frontmatter.h"
#include "agent_config/agents/listing.h"

namespace tw::agents {

// ---- Pi. `pi_home` is Pi's configuration home (normally ~/.pi/agent).
struct PiAgentPlaces {
  std::filesystem::path home;      // the user's home folder
  std::filesystem::path pi_home;
  std::optional<std::filesystem::path> root;     // the active workspace
  std::vector<std::filesystem::path> workspaces = {};  // every known workspace
};

// Whether a Pi agent is on: the project's `subagents.agentOverrides.<name>` decides, then
// (for a package agent) the project's boolean `disableBuiltins`, then the user's override,
// then the user's `disableBuiltins`; otherwise on.
bool pi_agent_enabled(std::string_view name, bool builtin, const nlohmann::json& global, const nlohmann::json& project);
// <pi home>/agents and ~/.agents (user), <root>/.agents and <root>/.pi/agents (project),
// a later folder's agent replacing an earlier one of the same scope and name; then the
// pi-subagents package's agents; each switched by pi_agent_enabled.
std::vector<AgentEntry> list_pi_agents(const PiAgentPlaces& places);
AgentDetail read_pi_agent(std::string_view id, const PiAgentPlaces& places);
// New agents: <pi home>/agents or <root>/.pi/agents. Invalid "插件子智能体只读",
// "项目级子智能体需要活动工作区".
std::filesystem::path pi_agent_folder(const PiAgentPlaces& places, AgentScope scope);
// Resolves a Pi agent id that may be changed (user or project scope).
std::filesystem::path resolve_pi_agent_file(std::string_view id, const PiAgentPlaces& places);
// `subagents.agentOverrides.<name>.disabled` set, or removed with every object it leaves
// empty, in <root>/.pi/settings.json (project) or <pi home>/settings.json. Invalid
// "项目级需要活动工作区"; the settings reader's and writer's errors.
void set_pi_agent_enabled(const PiAgentPlaces& places, std::string_view name, AgentScope scope, bool enabled);
// The same on a settings document.
void set_pi_agent_override(nlohmann::json& settings, std::string_view name, bool enabled);

}  // namespace tw::agents
