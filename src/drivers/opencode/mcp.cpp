// OpenCode's MCP servers in the system's opencode.json.
#include "drivers/opencode/mcp.h"

#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "drivers/opencode/server.h"

namespace tw::opencode {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using mcp::McpScope;

namespace {

fs::path opencode_json_path(const fs::path& config_home) { return config_home / "opencode" / "opencode.json"; }

template <class F>
void edit_opencode_json(const fs::path& config_home, F change) {
  config_files::with_file_edit_lock(opencode_json_path(config_home), [&] {
    Json root = read_opencode_json(config_home);
    change(root);
    write_opencode_json(config_home, root);
  });
}

}  // namespace

Json opencode_entry_from_mcp_config(const Json& def, bool enabled) {
  Json out = Json::object();
  const Json* type = mcp::json_member(&def, "type");
  if (type && type->is_string() && (*type == "sse" || *type == "http")) {
    out["type"] = "remote";
    const Json* url = mcp::json_member(&def, "url");
    out["url"] = url ? *url : Json("");
    if (const Json* headers = mcp::json_member(&def, "headers")) out["headers"] = *headers;
  } else {
    out["type"] = "local";
    const Json* command = mcp::json_member(&def, "command");
    Json argv = Json::array({command && command->is_string() ? *command : Json("")});
    if (const Json* args = mcp::json_member(&def, "args"); args && args->is_array()) {
      for (const auto& a : *args) argv.push_back(a);
    }
    out["command"] = std::move(argv);
    if (const Json* env = mcp::json_member(&def, "env")) out["environment"] = *env;
  }
  out["enabled"] = enabled;
  return out;
}

std::pair<Json, bool> mcp_config_from_opencode_entry(const Json& entry) {
  const Json* enabled = mcp::json_member(&entry, "enabled");
  bool on = enabled && enabled->is_boolean() ? enabled->get<bool>() : true;
  Json def = Json::object();
  const Json* type = mcp::json_member(&entry, "type");
  if (type && *type == "remote") {
    def["type"] = "http";
    const Json* url = mcp::json_member(&entry, "url");
    def["url"] = url ? *url : Json("");
    if (const Json* headers = mcp::json_member(&entry, "headers")) def["headers"] = *headers;
    return {def, on};
  }
  def["type"] = "stdio";
  const Json* argv = mcp::json_member(&entry, "command");
  bool listed = argv && argv->is_array() && !argv->empty();
  def["command"] = listed && (*argv)[0].is_string() ? (*argv)[0] : Json("");
  Json args = Json::array();
  if (listed) {
    for (size_t i = 1; i < argv->size(); ++i) args.push_back((*argv)[i]);
  }
  def["args"] = std::move(args);
  if (const Json* env = mcp::json_member(&entry, "environment")) def["env"] = *env;
  return {def, on};
}

std::vector<mcp::McpServerEntry> list_opencode_mcp_servers(const fs::path& config_home) {
  std::vector<mcp::McpServerEntry> out;
  const Json section = opencode_mcp_section(config_home);
  for (const auto& [name, entry] : section.items()) {
    auto [def, on] = mcp_config_from_opencode_entry(entry);
    out.push_back(mcp::mcp_entry_from_json(McpScope::kUser, name, std::move(def), on));
  }
  return out;
}

void create_opencode_mcp_server(const fs::path& config_home, std::string_view name, const Json& config) {
  // The name check sees the section as the listing does; the insert re-checks under the
  // lock so that two creates of one name cannot both land.
  if (opencode_mcp_section(config_home).contains(std::string(name))) {
    throw AppError::invalid("已存在同名 MCP:" + std::string(name));
  }
  mcp::validate_mcp_server_config(name, config);
  edit_opencode_json(config_home, [&](Json& root) {
    if (!root.is_object()) throw AppError::invalid("opencode.json 根非对象");
    const Json* section = mcp::json_member(&root, "mcp");
    if (section && section->is_object() && section->contains(std::string(name))) {
      throw AppError::invalid("已存在同名 MCP:" + std::string(name));
    }
    Json& mcp = root["mcp"];
    if (!mcp.is_object()) mcp = Json::object();
    mcp[std::string(name)] = opencode_entry_from_mcp_config(config, true);
  });
}

void put_opencode_mcp_server(const fs::path& config_home, std::string_view name, const Json& config) {
  mcp::validate_mcp_server_config(name, config);
  edit_opencode_json(config_home, [&](Json& root) {
    const std::string n(name);
    const Json* stored = mcp::json_member(mcp::json_member(&root, "mcp"), n);
    const Json* was = mcp::json_member(stored, "enabled");
    bool on = was && was->is_boolean() ? was->get<bool>() : true;
    Json entry = opencode_entry_from_mcp_config(config, on);
    if (!root.is_object()) throw AppError::invalid("opencode.json 根非对象");
    Json& mcp = root["mcp"];
    if (!mcp.is_object()) mcp = Json::object();
    mcp[n] = std::move(entry);
  });
}

void delete_opencode_mcp_server(const fs::path& config_home, std::string_view name) {
  edit_opencode_json(config_home, [&](Json& root) {
    if (root.is_object() && root.contains("mcp") && root["mcp"].is_object()) root["mcp"].erase(std::string(name));
  });
}

void set_opencode_mcp_server_enabled(const fs::path& config_home, std::string_view name, bool enabled) {
  edit_opencode_json(config_home, [&](Json& root) {
    const std::string n(name);
    const Json* section = mcp::json_member(&root, "mcp");
    if (!section || !section->is_object() || !section->contains(n)) throw AppError::invalid("MCP 不存在:" + n);
    Json& entry = root["mcp"][n];
    if (!entry.is_object()) throw AppError::invalid("MCP 条目非对象");
    entry["enabled"] = enabled;
  });
}

mcp::McpFamilyEditor opencode_mcp_editor(std::function<fs::path()> config_home) {
  mcp::McpFamilyEditor e;
  e.refuse = [](mcp::McpOp op, std::optional<McpScope> scope, bool) {
    if ((op == mcp::McpOp::kCreate || op == mcp::McpOp::kUpdate) && scope == McpScope::kWorkspace) {
      throw AppError::invalid("OpenCode MCP 仅支持用户级");
    }
  };
  e.list = [config_home](const mcp::McpPlace&) { return list_opencode_mcp_servers(config_home()); };
  e.create = [config_home](const mcp::McpPlace&, McpScope, std::string_view n, const Json& c) {
    create_opencode_mcp_server(config_home(), n, c);
  };
  e.update = [config_home](const mcp::McpPlace&, McpScope, std::string_view n, const Json& c) {
    put_opencode_mcp_server(config_home(), n, c);
  };
  e.remove = [config_home](const mcp::McpPlace&, McpScope, std::string_view n) {
    delete_opencode_mcp_server(config_home(), n);
  };
  e.set_enabled = [config_home](const mcp::McpPlace&, McpScope, std::string_view n, bool on) {
    set_opencode_mcp_server_enabled(config_home(), n, on);
  };
  return e;
}

}  // namespace tw::opencode
