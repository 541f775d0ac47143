// Codex MCP servers in [mcp_servers.<name>] of the Codex home's config.toml.
#include "drivers/codex/mcp.h"

#include <algorithm>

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
  const fs::path path = cli_path::codex_home_dir() / "config.toml";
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

}  // namespace tw::codex
