// The file changes every family with sub-agent files shares: a new agent file, a definition
// rewritten over its file, and a file moved to the trash. The family resolves the file an
// id names first.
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

// The definition over a file already resolved: one edit under the file's lock. Invalid:
// the name rule, the front matter's; Io "read {}: {}", "write {}: {}".
void update_agent_file(const std::filesystem::path& path, const AgentInput& input);
// Moves a resolved file to the trash. Io "delete {}: {}".
void trash_agent_file(const std::filesystem::path& path);

}  // namespace tw::agents
