// Pi's MCP server files.
#include "drivers/pi/mcp.h"

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "drivers/launch/cli_path.h"
#include "drivers/pi/cli.h"

namespace tw::pi {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using mcp::McpScope;

namespace {

constexpr std::array<const char*, 7> kManaged = {"command", "args", "env", "cwd", "url", "headers", "disabled"};

template <class F>
void edit_json(const fs::path& path, F change) {
  config_files::with_file_edit_lock(path, [&] {
    Json doc = config_files::read_json_file(path);
    change(doc);
    config_files::write_json_file(path, doc);
  });
}

Json& servers_in(Json& doc) {
  if (!doc.is_object()) doc = Json::object();
  Json& servers = doc["mcpServers"];
  if (!servers.is_object()) servers = Json::object();
  return servers;
}

// The listed form: "type" from the entry's members, "enabled" dropped.
Json listed_definition(const Json& entry) {
  Json copy = entry;
  if (!copy.is_object()) return copy;
  copy.erase("enabled");
  if (copy.contains("command"))
    copy["type"] = "stdio";
  else if (copy.contains("url"))
    copy["type"] = "http";
  return copy;
}

}  // namespace

fs::path pi_mcp_json_path(McpScope scope, const std::optional<fs::path>& root) {
  if (scope == McpScope::kUser) return cli_path::cli_config_home(pi::kPiCli) / "mcp.json";
  if (!root) throw AppError::invalid("工作区范围需要激活工作区");
  return *root / ".pi" / "mcp.json";
}

std::vector<mcp::McpServerEntry> read_pi_mcp_servers(const std::optional<fs::path>& root) {
  std::vector<std::pair<fs::path, McpScope>> files = {{pi_mcp_json_path(McpScope::kUser, root), McpScope::kUser}};
  if (root) files.emplace_back(pi_mcp_json_path(McpScope::kWorkspace, root), McpScope::kWorkspace);
  std::vector<mcp::McpServerEntry> out;
  for (const auto& [path, scope] : files) {
    Json doc;
    try {
      doc = config_files::read_json_file(path);
    } catch (const AppError& e) {
      std::fprintf(stderr, "[pi-mcp] read %s failed: %s\n", path.c_str(), e.text().c_str());
      continue;
    }
    const Json* servers = mcp::json_member(&doc, "mcpServers");
    if (!servers || !servers->is_object()) continue;
    for (const auto& [name, entry] : servers->items()) {
      const Json* disabled = mcp::json_member(&entry, "disabled");
      bool enabled = !(disabled && disabled->is_boolean() && disabled->get<bool>());
      out.push_back(mcp::mcp_entry_from_json(scope, name, listed_definition(entry), enabled));
    }
  }
  return out;
}

Json pi_mcp_merge_entry(const Json& definition, const Json* stored) {
  mcp::validate_mcp_server_config("-", definition);
  Json entry = stored && stored->is_object() ? *stored : Json::object();
  for (const char* key : kManaged) entry.erase(key);
  entry.erase("enabled");
  for (const char* key : kManaged) {
    auto it = definition.find(key);
    if (it != definition.end()) entry[key] = *it;
  }
  return entry;
}

void create_pi_mcp_server(const fs::path& file, std::string_view name, const Json& config) {
  mcp::validate_mcp_server_config(name, config);
  edit_json(file, [&](Json& doc) {
    const Json* servers = mcp::json_member(&doc, "mcpServers");
    if (servers && servers->is_object() && servers->contains(std::string(name))) {
      throw AppError::invalid("同范围已存在同名 MCP：" + std::string(name));
    }
    servers_in(doc)[std::string(name)] = pi_mcp_merge_entry(config, nullptr);
  });
}

void update_pi_mcp_server(const fs::path& file, std::string_view name, const Json& config) {
  mcp::validate_mcp_server_config(name, config);
  edit_json(file, [&](Json& doc) {
    const std::string n(name);
    const Json* servers = mcp::json_member(&doc, "mcpServers");
    const Json* stored = servers && servers->is_object() ? mcp::json_member(servers, n) : nullptr;
    Json merged = pi_mcp_merge_entry(config, stored);
    servers_in(doc)[n] = std::move(merged);
  });
}

void delete_pi_mcp_server(const fs::path& file, std::string_view name) {
  edit_json(file, [&](Json& doc) {
    if (doc.contains("mcpServers") && doc["mcpServers"].is_object()) doc["mcpServers"].erase(std::string(name));
  });
}

void set_pi_mcp_server_enabled(const fs::path& file, std::string_view name, bool enabled) {
  edit_json(file, [&](Json& doc) {
    const std::string n(name);
    Json& servers = servers_in(doc);
    auto it = servers.find(n);
    if (it == servers.end()) throw AppError::not_found("MCP 不存在：" + n);
    if (!it->is_object()) throw AppError::invalid("MCP 配置不是对象：" + n);
    if (enabled)
      it->erase("disabled");
    else
      (*it)["disabled"] = true;
  });
}

mcp::McpFamilyEditor pi_mcp_editor() {
  mcp::McpFamilyEditor e;
  e.needs = mcp::McpFamilyEditor::Needs::kWorkspaceRoot;
  e.probe_health = true;
  e.list = [](const mcp::McpPlace& p) { return read_pi_mcp_servers(p.root); };
  e.create = [](const mcp::McpPlace& p, McpScope s, std::string_view n, const Json& c) {
    create_pi_mcp_server(pi_mcp_json_path(s, p.root), n, c);
  };
  e.update = [](const mcp::McpPlace& p, McpScope s, std::string_view n, const Json& c) {
    update_pi_mcp_server(pi_mcp_json_path(s, p.root), n, c);
  };
  e.remove = [](const mcp::McpPlace& p, McpScope s, std::string_view n) {
    delete_pi_mcp_server(pi_mcp_json_path(s, p.root), n);
  };
  e.set_enabled = [](const mcp::McpPlace& p, McpScope s, std::string_view n, bool on) {
    set_pi_mcp_server_enabled(pi_mcp_json_path(s, p.root), n, on);
  };
  return e;
}

}  // namespace tw::pi
