// The Codex MCP servers as the MCP commands list them, and the Codex editor of those
// commands (the edits themselves are mcp.h's).
#pragma once

#include <vector>

#include "agent_config/mcp/mcp.h"
#include "base/config_files/toml_doc.h"

namespace tw::codex {

// The servers of the `mcp_servers` table in file order, all user scope, each in the common
// form: a string `command` makes it stdio (with string `args`, string-valued `env`), else a
// string `url` makes it http (string-valued `http_headers` as "headers"); `enabled` false
// switches it off. Anything else of a server is not read. Never fails.
std::vector<mcp::McpServerEntry> codex_mcp_servers_from_document(const config_files::TomlDocument& doc);
// The Codex home's config.toml: codex_home_dir's and read_toml_document's errors.
std::vector<mcp::McpServerEntry> list_codex_mcp_servers();

// The MCP commands' editor: user level only ("Codex MCP 仅支持用户级" for the workspace
// scope of create, update and delete).
mcp::McpFamilyEditor codex_mcp_editor();

}  // namespace tw::codex
