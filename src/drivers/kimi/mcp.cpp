// Kimi Code's MCP server files.
#include "drivers/kimi/mcp.h"

#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "base/json/limited.h"
#include "drivers/kimi/cli.h"
#include "drivers/launch/cli_path.h"

namespace tw::kimi {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using mcp::McpScope;

namespace {

fs::path kimi_file(McpScope scope, const std::optional<fs::path>& root, const char* no_root) {
  if (scope == McpScope::kUser) return kimi::kimi_code_home() / "mcp.json";
  if (!root) throw AppError::invalid(no_root);
  return *root / ".mcp.json";
}

constexpr const char* kNeedWorkspace = "工作区范围需要激活工作区";

// "mcpServers" of the document, for lookups: null and non-objects hold nothing.
const Json* servers_of(const Json& doc) {
  const Json* s = mcp::json_member(&doc, "mcpServers");
  return s && s->is_object() ? s : nullptr;
}

template <class F>
void edit_mcp_json(const fs::path& path, F change) {
  config_files::with_file_edit_lock(path, [&] {
    Json doc = read_mcp_json_file(path);
    if (change(doc)) write_mcp_json_file(path, doc);
  });
}

}  // namespace

Json read_mcp_json_file(const fs::path& path) {
  std::error_code ec;
  std::optional<std::string> text = read_file(path, ec);
  if (!text) {
    if (ec.value() == ENOENT) return Json::object();
    throw AppError::io("读取 " + path.string() + " 失败: " + ec.message());
  }
  try {
    return tw::json::parse_limited(*text);
  } catch (const Json::exception& e) {
    throw AppError::io("解析 " + path.string() + " 失败: " + e.what());
  }
}

void write_mcp_json_file(const fs::path& path, const Json& value) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) throw AppError::io("建目录失败: " + ec.message());
  std::string text;
  try {
    // The user's file keeps its layout: only the edited servers change.
    std::optional<std::string> current = read_file(path, ec);
    const bool blank = !current || current->find_first_not_of(" \t\r\n") == std::string::npos;
    text = blank ? value.dump(2) : config_files::edit_json_text(*current, value);
  } catch (const Json::exception& e) {
    throw AppError::io(e.what());
  }
  try {
    config_files::replace_file(path, text);
  } catch (const std::system_error& e) {
    throw AppError::io("写入 " + path.string() + " 失败: " + e.code().message());
  }
}

namespace {

// Insert or replace; with `create`, a name the file holds is refused inside the same edit.
void insert_server(const fs::path& path, std::string_view name, const Json& config, bool create) {
  edit_mcp_json(path, [&](Json& doc) {
    if (create) {
      const Json* servers = servers_of(doc);
      if (servers && servers->contains(std::string(name))) {
        throw AppError::invalid("同范围已存在同名 MCP：" + std::string(name));
      }
    }
    if (doc.is_null()) doc = Json::object();
    if (!doc.is_object()) throw AppError::invalid(path.string() + " 的内容不是 JSON 对象");
    Json& servers = doc["mcpServers"];
    if (servers.is_null()) servers = Json::object();
    if (!servers.is_object()) throw AppError::invalid("mcpServers 不是 JSON 对象");
    servers[std::string(name)] = config;
    return true;
  });
}

}  // namespace

void put_json_mcp_server(const fs::path& path, std::string_view name, const Json& config) {
  insert_server(path, name, config, false);
}

void remove_json_mcp_server(const fs::path& path, std::string_view name) {
  edit_mcp_json(path, [&](Json& doc) {
    if (doc.is_object() && doc.contains("mcpServers") && doc["mcpServers"].is_object()) {
      doc["mcpServers"].erase(std::string(name));
    }
    return true;
  });
}

void set_json_mcp_server_enabled(const fs::path& path, std::string_view name, bool enabled) {
  edit_mcp_json(path, [&](Json& doc) {
    const std::string n(name);
    const Json* servers = servers_of(doc);
    if (!servers || !servers->contains(n)) throw AppError::invalid("MCP 不存在: " + n);
    Json& def = doc["mcpServers"][n];
    if (def.is_null()) def = Json::object();
    if (!def.is_object()) throw AppError::invalid("MCP 配置不是对象：" + n);
    def["enabled"] = enabled;
    return true;
  });
}

std::vector<mcp::McpServerEntry> list_kimi_mcp_servers(const std::optional<fs::path>& root) {
  std::vector<std::pair<fs::path, McpScope>> files = {
      {kimi::kimi_code_home() / "mcp.json", McpScope::kUser}};
  if (root) files.emplace_back(*root / ".mcp.json", McpScope::kWorkspace);
  std::vector<mcp::McpServerEntry> out;
  for (const auto& [path, scope] : files) {
    const Json doc = read_mcp_json_file(path);
    auto entries = mcp::mcp_entries_of(servers_of(doc), scope, [](const std::string&, const Json& def) {
      const Json* e = mcp::json_member(&def, "enabled");
      return e && e->is_boolean() ? e->get<bool>() : true;
    });
    out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  return out;
}

void create_kimi_mcp_server(McpScope scope, const std::optional<fs::path>& root, std::string_view name,
                            const Json& config) {
  mcp::validate_mcp_server_config(name, config);
  insert_server(kimi_file(scope, root, kNeedWorkspace), name, config, true);
}

void update_kimi_mcp_server(McpScope scope, const std::optional<fs::path>& root, std::string_view name,
                            const Json& config) {
  mcp::validate_mcp_server_config(name, config);
  put_json_mcp_server(kimi_file(scope, root, kNeedWorkspace), name, config);
}

void delete_kimi_mcp_server(McpScope scope, const std::optional<fs::path>& root, std::string_view name) {
  remove_json_mcp_server(kimi_file(scope, root, kNeedWorkspace), name);
}

void set_kimi_mcp_server_enabled(McpScope scope, const std::optional<fs::path>& root, std::string_view name,
                                 bool enabled) {
  set_json_mcp_server_enabled(kimi_file(scope, root, "启用/停用需要激活工作区"), name, enabled);
}

mcp::McpFamilyEditor kimi_mcp_editor() {
  mcp::McpFamilyEditor e;
  e.needs = mcp::McpFamilyEditor::Needs::kWorkspaceRoot;
  e.list = [](const mcp::McpPlace& p) { return list_kimi_mcp_servers(p.root); };
  e.create = [](const mcp::McpPlace& p, McpScope s, std::string_view n, const Json& c) {
    create_kimi_mcp_server(s, p.root, n, c);
  };
  e.update = [](const mcp::McpPlace& p, McpScope s, std::string_view n, const Json& c) {
    update_kimi_mcp_server(s, p.root, n, c);
  };
  e.remove = [](const mcp::McpPlace& p, McpScope s, std::string_view n) { delete_kimi_mcp_server(s, p.root, n); };
  e.set_enabled = [](const mcp::McpPlace& p, McpScope s, std::string_view n, bool on) {
    set_kimi_mcp_server_enabled(s, p.root, n, on);
  };
  return e;
}

}  // namespace tw::kimi
