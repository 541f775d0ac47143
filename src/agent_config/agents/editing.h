// Changes to Claude Code's and Qoder's sub-agents (DeepSeek Harness shares Claude Code's
// folders): a new agent file, a definition rewritten over its file, a file moved to the
// trash, and an agent switched through its deny entry. Every file an id names is first
// resolved by resolve_claude_agent_file; plugin agents are read-only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_config/agents/frontmatter.h"
#include "agent_config/agents/listing.h"

namespace tw::agents {

// <folder>/<name>.md, with the folder made first. Invalid: the name rule,
// "已存在同名子智能体: {name}" (any agent file of the folder, sub-folders included, with
// that front-matter name), "文件已存在: {path}". Io "create_dir {}: {}", "write {}: {}".
std::string create_agent_file(const std::filesystem::path& folder, const AgentInput& input);

// The folder of a new agent: <family home>/agents or <project>/agents. Invalid
// "插件子智能体只读", "项目级子智能体需要活动工作区".
std::filesystem::path claude_agent_folder(const ClaudeAgentPlaces& places, AgentScope scope);

// The definition over the id's file: other front-matter keys stay, the body is the input's
// prompt, the file name stays. One edit under the file's lock. Invalid "插件子智能体只读",
// the id's errors, the name rule, the front matter's; Io "read {}: {}".
void update_claude_agent(std::string_view id, const ClaudeAgentPlaces& places, const AgentInput& input);

// The definition over a file already resolved: one edit under the file's lock. Errors as
// update_claude_agent's after its id checks.
void update_agent_file(const std::filesystem::path& path, const AgentInput& input);
// Moves a resolved file to the trash. Io "delete {}: {}".
void trash_agent_file(const std::filesystem::path& path);

// Moves the id's file to the trash. Invalid "插件子智能体只读", the id's errors; Io
// "delete {}: {}".
void delete_claude_agent(std::string_view id, const ClaudeAgentPlaces& places);

// The agent's deny entry added (off) or removed (on) in the settings file of its scope:
// project → <project>/settings.local.json, user and plugin → <family home>/settings.json.
// Invalid "项目级需要活动工作区"; the settings reader's and writer's errors.
void set_claude_agent_enabled(const ClaudeAgentPlaces& places, std::string_view name, AgentScope scope,
                              const std::optional<std::string>& plugin, bool enabled);

}  // namespace tw::agents
