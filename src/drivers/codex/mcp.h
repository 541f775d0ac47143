// Codex MCP servers: the [mcp_servers.<name>] tables of config.toml in the Codex home,
// created, updated, deleted and switched on or off for the MCP settings page. Each
// operation is one edit of the file under its edit lock (two edits at once both land);
// a failing change writes nothing. Included through codex.h.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/config_files/toml_doc.h"

namespace tw::codex {

// The server definition is the settings page's form ({type, command, args, env} or
// {type, url, headers}), checked with mcp::validate_mcp_server_config first.

// Changes the document only. AppError::invalid: the validation's text,
// "config.toml 的 mcp_servers 不是表", "同名 MCP 已存在:{name}" (when creating),
// "{name} 不是表".
void upsert_codex_mcp_server(config_files::TomlDocument& doc, std::string_view name,
                             const nlohmann::json& definition, bool create);

// Errors: codex_home_dir's, read_toml_document's and write_toml_document's, and those above.
void create_codex_mcp_server(std::string_view name, const nlohmann::json& definition);
// Replaces the transport keys (command, args, env, url, http_headers); other keys, such as
// `enabled`, stay. Creates the server when missing.
void update_codex_mcp_server(std::string_view name, const nlohmann::json& definition);
// A missing server is no error.
void delete_codex_mcp_server(std::string_view name);
// AppError::not_found "MCP 不存在:{name}" when there is no such server table.
void set_codex_mcp_server_enabled(std::string_view name, bool enabled);

}  // namespace tw::codex
