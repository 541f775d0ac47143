// What every family's sub-agent listing shares: the entry and the detail the window shows,
// the folder scan, and the id check. An id names a file only when that file is a real .md
// file inside the folders of the id's scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// One folder of a listing, with the scope and plugin its agents get.
struct AgentFolder {
  std::filesystem::path path;
  AgentScope scope = AgentScope::kUser;
  std::optional<std::string> plugin;
};
// scan_agents_dir over the folders in turn, as one listing (the files read together).
std::vector<AgentEntry> scan_agents_dirs(const std::vector<AgentFolder>& folders);

// The same check for any family: the id's path must be a regular .md file (not a link)
// whose real path lies inside one of the roots of its scope.
std::pair<AgentScope, std::filesystem::path> resolve_agent_file(std::string_view id,
                                                                const std::vector<std::filesystem::path>& user_roots,
                                                                const std::vector<std::filesystem::path>& project_roots,
                                                                const std::vector<std::filesystem::path>& plugin_roots);

// A settings file as the listings use it: a damaged one is logged and counts as nothing.
nlohmann::json read_settings_or_null(const std::filesystem::path& file);

// A markdown agent file's front matter and prompt. Io "read {}: {}".
ParsedAgent read_agent_markdown_file(const std::filesystem::path& path);
// The detail shown for a parsed agent file (`enabled` left to the family).
AgentDetail agent_detail_of(const std::filesystem::path& path, AgentScope scope, const ParsedAgent& a);

}  // namespace tw::agents
