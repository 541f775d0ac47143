// Codex's sub-agents: the roles of the `agents` table of config.toml, each with its own
// file of instructions. Read-only: nothing here writes.
#pragma once

#include <string_view>
#include <vector>

#include "agent_config/agents/family.h"

namespace tw::codex {

// In the table's key order. A config.toml that does not read gives none.
std::vector<agents::AgentEntry> list_codex_agents();
// NotFound "Codex 角色不存在:{name}"; config.toml's reader's errors.
agents::AgentDetail read_codex_agent(std::string_view role);
// The sub-agent commands' view of Codex: listed and read; every change refused.
agents::AgentFamily codex_agent_family();

}  // namespace tw::codex
