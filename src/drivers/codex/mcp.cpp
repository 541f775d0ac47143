// Codex MCP servers in [mcp_servers.<name>] of the Codex home's config.toml.
#include "drivers/codex/mcp.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/mcp_servers.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent_config/mcp/mcp.h"
#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "drivers/launch/cli_path.h"

namespace tw::codex {

using config_files::TomlDocument;
using config_files::TomlValue;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The string values of a JSON object as an inline table, keys in ascending order.
TomlValue string_table(const Json& object) {
  TomlValue::Entries entries;
  for (const auto& [k, v] : object.items()) {
    if (v.is_string()) entries.emplace_back(k, TomlValue::string(v.get<std::string>()));
  }
  return TomlValue::inline_table(std::move(entries));
}

// One read-change-write of <codex home>/config.toml under the file's edit lock.
template <class F>
void edit_codex_config(F change) {
  const fs::path path = codex::codex_home_dir() / "config.toml";
  config_files::with_file_edit_lock(path, [&] {
    TomlDocument doc = config_files::read_toml_document(path);
    if (change(doc)) config_files::write_toml_document(path, doc);
  });
}

}  // namespace

void upsert_codex_mcp_server(TomlDocument& doc, std::string_view name_view, const Json& def, bool create) {
  mcp::validate_mcp_server_config(name_view, def);
  const std::string name(name_view);
  auto servers = doc.get({"mcp_servers"});
  if (servers && !servers->is_table_like()) throw AppError::invalid("config.toml 的 mcp_servers 不是表");
  const TomlValue* existing = servers ? servers->find(name) : nullptr;
  if (create && existing) throw AppError::invalid("同名 MCP 已存在:" + name);
  if (existing && !existing->is_table_like()) throw AppError::invalid(name + " 不是表");

  // The transport keys this definition writes; the others of the five are removed.
  TomlValue::Entries writes;
  const std::string type = def["type"].get<std::string>();
  if (type == "stdio") {
    if (def["command"].is_string()) writes.emplace_back("command", TomlValue::string(def["command"].get<std::string>()));
    if (def.contains("args") && def["args"].is_array()) {
      std::vector<TomlValue> args;
      for (const auto& a : def["args"]) {
        if (a.is_string()) args.push_back(TomlValue::string(a.get<std::string>()));
      }
      if (!args.empty()) writes.emplace_back("args", TomlValue::array(std::move(args)));
    }
    if (def.contains("env") && def["env"].is_object() && !def["env"].empty()) {
      writes.emplace_back("env", string_table(def["env"]));
    }
  } else if (type == "http" || type == "sse") {
    if (def["url"].is_string()) writes.emplace_back("url", TomlValue::string(def["url"].get<std::string>()));
    if (def.contains("headers") && def["headers"].is_object() && !def["headers"].empty()) {
      writes.emplace_back("http_headers", string_table(def["headers"]));
    }
  }

  if (!servers) {
    // Only the per-server sections appear; no bare [mcp_servers] header line.
    doc.set({"mcp_servers"}, TomlValue::table());
    doc.make_implicit({"mcp_servers"});
  }
  if (!existing) {
    doc.set({"mcp_servers", name}, TomlValue::table(std::move(writes)));
    return;
  }
  for (const char* key : {"command", "args", "env", "url", "http_headers"}) {
    bool written = std::any_of(writes.begin(), writes.end(), [&](const auto& w) { return w.first == key; });
    if (!written) doc.remove({"mcp_servers", name, key});
  }
  // A key written again is replaced where it stands, so its neighbours keep their lines.
  for (auto& [key, value] : writes) doc.set({"mcp_servers", name, key}, value);
}

void create_codex_mcp_server(std::string_view name, const Json& definition) {
  edit_codex_config([&](TomlDocument& doc) {
    upsert_codex_mcp_server(doc, name, definition, true);
    return true;
  });
}

void update_codex_mcp_server(std::string_view name, const Json& definition) {
  edit_codex_config([&](TomlDocument& doc) {
    upsert_codex_mcp_server(doc, name, definition, false);
    return true;
  });
}

void delete_codex_mcp_server(std::string_view name) {
  edit_codex_config([&](TomlDocument& doc) {
    auto servers = doc.get({"mcp_servers"});
    if (!servers || !servers->is_table_like()) return false;
    // Nothing removed: the file is left as it is.
    return doc.remove({"mcp_servers", std::string(name)});
  });
}

void set_codex_mcp_server_enabled(std::string_view name, bool enabled) {
  edit_codex_config([&](TomlDocument& doc) {
    auto servers = doc.get({"mcp_servers"});
    const TomlValue* entry = servers && servers->is_table_like() ? servers->find(name) : nullptr;
    if (!entry || !entry->is_table_like()) throw AppError::not_found("MCP 不存在:" + std::string(name));
    doc.set({"mcp_servers", std::string(name), "enabled"}, TomlValue::boolean(enabled));
    return true;
  });
}

namespace {

Json string_values(const TomlValue& table) {
  Json out = Json::object();
  for (const auto& [k, v] : table.entries()) {
    if (const std::string* text = v.as_string()) out[k] = *text;
  }
  return out;
}

}  // namespace

std::vector<mcp::McpServerEntry> codex_mcp_servers_from_document(const TomlDocument& doc) {
  std::vector<mcp::McpServerEntry> out;
  auto servers = doc.get({"mcp_servers"});
  if (!servers || !servers->is_table()) return out;
  for (const auto& [name, server] : servers->entries()) {
    if (!server.is_table_like()) continue;
    Json def = Json::object();
    const TomlValue* command = server.find("command");
    const TomlValue* url = server.find("url");
    if (command && command->is_string()) {
      def["type"] = "stdio";
      def["command"] = *command->as_string();
      if (const TomlValue* args = server.find("args"); args && args->is_array()) {
        Json list = Json::array();
        for (const auto& a : args->elements()) {
          if (const std::string* text = a.as_string()) list.push_back(*text);
        }
        def["args"] = std::move(list);
      }
      if (const TomlValue* env = server.find("env"); env && env->is_table_like()) def["env"] = string_values(*env);
    } else if (url && url->is_string()) {
      def["type"] = "http";
      def["url"] = *url->as_string();
      if (const TomlValue* headers = server.find("http_headers"); headers && headers->is_table_like()) {
        def["headers"] = string_values(*headers);
      }
    }
    const TomlValue* enabled = server.find("enabled");
    bool on = enabled && enabled->as_boolean() ? *enabled->as_boolean() : true;
    out.push_back(mcp::mcp_entry_from_json(mcp::McpScope::kUser, name, std::move(def), on));
  }
  return out;
}

std::vector<mcp::McpServerEntry> list_codex_mcp_servers() {
  return codex_mcp_servers_from_document(
      config_files::read_toml_document(codex::codex_home_dir() / "config.toml"));
}

mcp::McpFamilyEditor codex_mcp_editor() {
  mcp::McpFamilyEditor e;
  e.refuse = [](mcp::McpOp op, std::optional<mcp::McpScope> scope, bool) {
    if ((op == mcp::McpOp::kCreate || op == mcp::McpOp::kUpdate || op == mcp::McpOp::kDelete) &&
        scope == mcp::McpScope::kWorkspace) {
      throw AppError::invalid("Codex MCP 仅支持用户级");
    }
  };
  e.list = [](const mcp::McpPlace&) { return list_codex_mcp_servers(); };
  e.create = [](const mcp::McpPlace&, mcp::McpScope, std::string_view n, const Json& c) { create_codex_mcp_server(n, c); };
  e.update = [](const mcp::McpPlace&, mcp::McpScope, std::string_view n, const Json& c) { update_codex_mcp_server(n, c); };
  e.remove = [](const mcp::McpPlace&, mcp::McpScope, std::string_view n) { delete_codex_mcp_server(n); };
  e.set_enabled = [](const mcp::McpPlace&, mcp::McpScope, std::string_view n, bool on) {
    set_codex_mcp_server_enabled(n, on);
  };
  return e;
}

}  // namespace tw::codex
