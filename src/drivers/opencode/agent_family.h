// OpenCode's sub-agents: the workspace's and TarnWheel's managed OpenCode folders,
// switched by the `disable` key of the file itself.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_config/agents/family.h"

namespace tw::opencode {

// `config_home` is TarnWheel's managed OpenCode configuration folder (its
// agents are <config_home>/opencode/agents).
struct OpencodeAgentPlaces {
  std::filesystem::path config_home;
  std::optional<std::filesystem::path> root;
  std::vector<std::filesystem::path> workspaces = {};
};
// Project agents first, then the user's; `mode: primary` is left out; a name listed once.
std::vector<agents::AgentEntry> list_opencode_agents(const OpencodeAgentPlaces& places);
// Invalid for a plugin id, the id checks; Io "read {}: {}".
agents::AgentDetail read_opencode_agent(std::string_view id, const OpencodeAgentPlaces& places);
// The file of that front-matter name in the scope's folder rewritten with its `disable` key.
// Invalid "opencode 无插件子智能体", "项目级需要活动工作区", "agents 目录不存在: {}",
// "未找到子智能体: {}"; Io "read {}: {}", "write {}: {}".
void set_opencode_agent_enabled(const OpencodeAgentPlaces& places, std::string_view name, agents::AgentScope scope, bool enabled);

// Read-only but for the `disable` switch; `config_home` gives TarnWheel's managed
// OpenCode configuration folder.
agents::AgentFamily opencode_agent_family(std::function<std::filesystem::path()> config_home);

}  // namespace tw::opencode
