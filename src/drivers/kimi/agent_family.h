// Kimi Code's sub-agents: its three built-ins, read-only; it has no custom sub-agents.
#pragma once

#include "agent_config/agents/family.h"

namespace tw::kimi {

// Lists and reads the built-ins; every change is refused with the reason.
agents::AgentFamily kimi_agent_family();

}  // namespace tw::kimi
