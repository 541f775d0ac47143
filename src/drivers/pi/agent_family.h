// Sub-agents of Pi (its own folders and the pi-subagents package, switched in Pi's
// settings).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/agents/family.h"

namespace tw::pi {

// `pi_home` is Pi's configuration home (normally ~/.pi/agent).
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
std::vector<agents::AgentEntry> list_pi_agents(const PiAgentPlaces& places);
agents::AgentDetail read_pi_agent(std::string_view id, const PiAgentPlaces& places);
// New agents: <pi home>/agents or <root>/.pi/agents. Invalid "插件子智能体只读",
// "项目级子智能体需要活动工作区".
std::filesystem::path pi_agent_folder(const PiAgentPlaces& places, agents::AgentScope scope);
// Resolves a Pi agent id that may be changed (user or project scope).
std::filesystem::path resolve_pi_agent_file(std::string_view id, const PiAgentPlaces& places);
// `subagents.agentOverrides.<name>.disabled` set, or removed with every object it leaves
// empty, in <root>/.pi/settings.json (project) or <pi home>/settings.json. Invalid
// "项目级需要活动工作区"; the settings reader's and writer's errors.
void set_pi_agent_enabled(const PiAgentPlaces& places, std::string_view name, agents::AgentScope scope, bool enabled);
// The same on a settings document.
void set_pi_agent_override(nlohmann::json& settings, std::string_view name, bool enabled);

// The sub-agent commands' view of Pi; `pi_home` gives Pi's configuration home (its failure
// is the answer).
agents::AgentFamily pi_agent_family(std::function<std::filesystem::path()> pi_home);

}  // namespace tw::pi
