// Claude Code's and Qoder's MCP server files.
#include "drivers/claude/mcp.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "drivers/claude/cli.h"
#include "drivers/launch/cli_path.h"
#include "platform/folders.h"

namespace tw::claude {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using mcp::McpScope;
using mcp::json_member;

namespace {

// One read-change-write of a JSON settings file under its edit lock. A running claude
// rewrites ~/.claude.json from what it read under its own lock folder, so ours is taken too.
template <class F>
void edit_json(const fs::path& path, F change) {
  config_files::with_file_edit_lock(path, [&] {
    auto cycle = [&] {
      Json doc = config_files::read_json_file(path);
      change(doc);
      config_files::write_json_file(path, doc);
    };
    if (path == claude_json_path())
      config_files::with_lock_folder(path, cycle);
    else
      cycle();
  });
}

Json read_for_listing(const fs::path& path) {
  try {
    return config_files::read_json_file(path);
  } catch (const AppError& e) {
    std::fprintf(stderr, "[mcp] read %s failed: %s\n", path.c_str(), e.text().c_str());
    return Json::object();
  }
}

Json& object_member(Json& parent, const std::string& key) {
  if (!parent.is_object()) parent = Json::object();
  Json& child = parent[key];
  if (!child.is_object()) child = Json::object();
  return child;
}

const Json* project_of(const Json& doc, const std::string& key) { return json_member(json_member(&doc, "projects"), key); }

bool holds(const Json* servers, std::string_view name) {
  return servers && servers->is_object() && servers->contains(std::string(name));
}

}  // namespace

std::string claude_project_key(std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

ClaudeProjectKeys claude_project_keys(const mcp::McpPlace& place) {
  ClaudeProjectKeys keys{place.project_key, std::nullopt};
  if (!place.project_key || !place.root) return keys;
  // claude keys a project by its working folder as the kernel reports it: links resolved,
  // whatever PWD says.
  std::error_code ec;
  const fs::path real = fs::canonical(*place.root, ec);
  if (ec) return keys;
  std::string key = claude_project_key(real.string());
  if (key == *place.project_key) return keys;
  keys.link_key = std::move(keys.key);
  keys.key = std::move(key);
  return keys;
}

bool adopt_linked_claude_project(Json& doc, const std::string& key, const std::string& link_key) {
  if (key == link_key || !doc.is_object()) return false;
  auto projects = doc.find("projects");
  if (projects == doc.end() || !projects->is_object()) return false;
  auto linked = projects->find(link_key);
  if (linked == projects->end()) return false;
  Json old = std::move(*linked);
  projects->erase(link_key);
  if (!old.is_object()) return true;
  Json& project = object_member(*projects, key);
  for (auto& [member, value] : old.items()) {
    auto here = project.find(member);
    if (here == project.end()) {
      project[member] = std::move(value);
    } else if (member == "mcpServers" && here->is_object() && value.is_object()) {
      // The project's own definition wins over one of the same name made under the link.
      for (auto& [name, def] : value.items()) {
        if (!here->contains(name)) (*here)[name] = std::move(def);
      }
    } else if (here->is_array() && value.is_array()) {
      // Name lists (switched-off servers and the like): the union, the project's first.
      for (auto& v : value) {
        if (std::find(here->begin(), here->end(), v) == here->end()) here->push_back(std::move(v));
      }
    }
  }
  return true;
}

fs::path claude_json_path() {
  auto home = platform::home_dir();
  if (!home) throw AppError::internal("home_dir unavailable");
  return *home / ".claude.json";
}

std::vector<mcp::McpServerEntry> list_claude_mcp_servers(const std::optional<std::string>& key,
                                                         const std::optional<std::string>& link_key) {
  const fs::path path = claude_json_path();
  Json doc = read_for_listing(path);
  // What was written under the link shows where the next edit will move it.
  if (key && link_key) adopt_linked_claude_project(doc, *key, *link_key);
  std::vector<std::string> disabled;
  const Json* project = key ? project_of(doc, *key) : nullptr;
  if (const Json* list = json_member(project, "disabledMcpServers"); list && list->is_array()) {
    for (const auto& v : *list) {
      if (v.is_string()) disabled.push_back(v.get<std::string>());
    }
  }
  auto enabled = [&](const std::string& name, const Json&) {
    return std::find(disabled.begin(), disabled.end(), name) == disabled.end();
  };
  auto out = mcp::mcp_entries_of(json_member(&doc, "mcpServers"), McpScope::kUser, enabled);
  if (key) {
    auto ws = mcp::mcp_entries_of(json_member(project, "mcpServers"), McpScope::kWorkspace, enabled);
    out.insert(out.end(), std::make_move_iterator(ws.begin()), std::make_move_iterator(ws.end()));
  }
  return out;
}

void put_claude_project_mcp_server(Json& doc, const std::string& key, std::string_view name, const Json& config) {
  Json& project = object_member(object_member(doc, "projects"), key);
  object_member(project, "mcpServers")[std::string(name)] = config;
}

void edit_claude_mcp_server(Json& doc, McpScope scope, const std::optional<std::string>& key, std::string_view name,
                            const Json& config) {
  mcp::validate_mcp_server_config(name, config);
  if (scope == McpScope::kUser) {
    mcp::put_settings_mcp_server(doc, name, config);
    return;
  }
  if (!key) throw AppError::invalid("工作区范围需要激活工作区");
  put_claude_project_mcp_server(doc, *key, name, config);
}

void set_claude_mcp_server_disabled(Json& doc, const std::string& key, std::string_view name, bool disabled) {
  const std::string n(name);
  if (disabled) {
    Json& project = object_member(object_member(doc, "projects"), key);
    Json& list = project["disabledMcpServers"];
    if (!list.is_array()) {
      list = Json::array({n});
      return;
    }
    for (const auto& v : list) {
      if (v.is_string() && v.get<std::string>() == n) return;
    }
    list.push_back(n);
    return;
  }
  if (!doc.is_object() || !doc.contains("projects") || !doc["projects"].is_object()) return;
  auto project = doc["projects"].find(key);
  if (project == doc["projects"].end() || !project->is_object()) return;
  auto list = project->find("disabledMcpServers");
  if (list == project->end() || !list->is_array()) return;
  Json kept = Json::array();
  for (auto& v : *list) {
    if (!(v.is_string() && v.get<std::string>() == n)) kept.push_back(std::move(v));
  }
  *list = std::move(kept);
}

void create_claude_mcp_server(McpScope scope, const std::optional<std::string>& key, std::string_view name,
                              const Json& config) {
  edit_json(claude_json_path(), [&](Json& doc) {
    const Json* servers = scope == McpScope::kUser ? json_member(&doc, "mcpServers")
                          : key                    ? json_member(project_of(doc, *key), "mcpServers")
                                                   : nullptr;
    if (holds(servers, name)) throw AppError::invalid("同范围已存在同名 MCP：" + std::string(name));
    edit_claude_mcp_server(doc, scope, key, name, config);
  });
}

void update_claude_mcp_server(McpScope scope, const std::optional<std::string>& key, std::string_view name,
                              const Json& config) {
  edit_json(claude_json_path(), [&](Json& doc) { edit_claude_mcp_server(doc, scope, key, name, config); });
}

void delete_claude_mcp_server(McpScope scope, const std::optional<std::string>& key, std::string_view name) {
  edit_json(claude_json_path(), [&](Json& doc) {
    const std::string n(name);
    if (scope == McpScope::kUser) {
      if (doc.is_object() && doc.contains("mcpServers") && doc["mcpServers"].is_object()) doc["mcpServers"].erase(n);
    } else {
      if (!key) throw AppError::invalid("工作区范围需要激活工作区");
      if (project_of(doc, *key)) {
        Json& project = doc["projects"][*key];
        if (project.is_object() && project.contains("mcpServers") && project["mcpServers"].is_object()) {
          project["mcpServers"].erase(n);
        }
      }
    }
    if (key) set_claude_mcp_server_disabled(doc, *key, name, false);
  });
}

void set_claude_mcp_server_enabled(const std::string& key, std::string_view name, bool enabled) {
  edit_json(claude_json_path(), [&](Json& doc) { set_claude_mcp_server_disabled(doc, key, name, !enabled); });
}

// ---------------------------------------------------------------------------------------
// Qoder

namespace {

// The local scope is where `qodercli mcp add` writes without a scope: the workspace's own
// file that is not shared with the repository.
fs::path qoder_file(McpScope scope, const std::optional<fs::path>& root, const char* no_root) {
  if (scope == McpScope::kUser)
    return cli_path::cli_config_home(claude::kQoderCli) / "settings.json";
  if (!root) throw AppError::invalid(no_root);
  return scope == McpScope::kLocal ? *root / ".qoder" / "settings.local.json" : *root / ".mcp.json";
}

constexpr const char* kNeedWorkspace = "工作区范围需要激活工作区";

bool flag_of(const std::string&, const Json& def) {
  const Json* e = json_member(&def, "enabled");
  return e && e->is_boolean() ? e->get<bool>() : true;
}

}  // namespace

std::vector<mcp::McpServerEntry> list_qoder_mcp_servers(const std::optional<fs::path>& root) {
  std::vector<std::pair<fs::path, McpScope>> files = {
      {cli_path::cli_config_home(claude::kQoderCli) / "settings.json", McpScope::kUser}};
  if (root) {
    files.emplace_back(*root / ".mcp.json", McpScope::kWorkspace);
    files.emplace_back(*root / ".qoder" / "settings.local.json", McpScope::kLocal);
  }
  std::vector<mcp::McpServerEntry> out;
  for (const auto& [path, scope] : files) {
    const Json doc = read_for_listing(path);
    auto entries = mcp::mcp_entries_of(json_member(&doc, "mcpServers"), scope, flag_of);
    out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  return out;
}

void create_qoder_mcp_server(McpScope scope, const std::optional<fs::path>& root, std::string_view name,
                             const Json& config) {
  mcp::validate_mcp_server_config(name, config);
  edit_json(qoder_file(scope, root, kNeedWorkspace), [&](Json& doc) {
    if (holds(json_member(&doc, "mcpServers"), name)) throw AppError::invalid("同范围已存在同名 MCP：" + std::string(name));
    mcp::put_settings_mcp_server(doc, name, config);
  });
}

void update_qoder_mcp_server(McpScope scope, const std::optional<fs::path>& root, std::string_view name,
                             const Json& config) {
  mcp::validate_mcp_server_config(name, config);
  edit_json(qoder_file(scope, root, kNeedWorkspace), [&](Json& doc) { mcp::put_settings_mcp_server(doc, name, config); });
}

void delete_qoder_mcp_server(McpScope scope, const std::optional<fs::path>& root, std::string_view name) {
  edit_json(qoder_file(scope, root, kNeedWorkspace), [&](Json& doc) {
    if (doc.contains("mcpServers") && doc["mcpServers"].is_object()) doc["mcpServers"].erase(std::string(name));
  });
}

void set_qoder_mcp_server_enabled(McpScope scope, const std::optional<fs::path>& root, std::string_view name,
                                  bool enabled) {
  edit_json(qoder_file(scope, root, "启用/停用需要激活工作区"), [&](Json& doc) {
    const std::string n(name);
    if (!holds(json_member(&doc, "mcpServers"), name)) throw AppError::invalid("MCP 不存在: " + n);
    Json& def = doc["mcpServers"][n];
    if (def.is_null()) def = Json::object();
    if (!def.is_object()) throw AppError::invalid("MCP 配置不是对象：" + n);
    def["enabled"] = enabled;
  });
}

// ---------------------------------------------------------------------------------------
// Editors

namespace {

// The project's key as claude reads it, after moving there what an earlier edit wrote under
// the link the workspace was opened through.
std::optional<std::string> edited_project_key(const mcp::McpPlace& p) {
  ClaudeProjectKeys keys = claude_project_keys(p);
  if (keys.key && keys.link_key) {
    const fs::path path = claude_json_path();
    config_files::with_file_edit_lock(path, [&] {
      config_files::with_lock_folder(path, [&] {
        Json doc = config_files::read_json_file(path);
        if (adopt_linked_claude_project(doc, *keys.key, *keys.link_key))
          config_files::write_json_file(path, doc);
      });
    });
  }
  return keys.key;
}

}  // namespace

mcp::McpFamilyEditor claude_mcp_editor() {
  mcp::McpFamilyEditor e;
  e.needs = mcp::McpFamilyEditor::Needs::kProjectKey;
  e.project_key = claude_project_key;
  e.list = [](const mcp::McpPlace& p) {
    ClaudeProjectKeys keys = claude_project_keys(p);
    return list_claude_mcp_servers(keys.key, keys.link_key);
  };
  e.create = [](const mcp::McpPlace& p, McpScope s, std::string_view n, const Json& c) {
    create_claude_mcp_server(s, edited_project_key(p), n, c);
  };
  e.update = [](const mcp::McpPlace& p, McpScope s, std::string_view n, const Json& c) {
    update_claude_mcp_server(s, edited_project_key(p), n, c);
  };
  e.remove = [](const mcp::McpPlace& p, McpScope s, std::string_view n) { delete_claude_mcp_server(s, edited_project_key(p), n); };
  e.set_enabled = [](const mcp::McpPlace& p, McpScope, std::string_view n, bool on) {
    // Switched-off state lives per project, whatever the server's scope.
    if (!p.project_key) throw AppError::invalid("启用/停用需要激活工作区");
    set_claude_mcp_server_enabled(*edited_project_key(p), n, on);
  };
  return e;
}

mcp::McpFamilyEditor qoder_mcp_editor() {
  mcp::McpFamilyEditor e;
  e.needs = mcp::McpFamilyEditor::Needs::kWorkspaceRoot;
  e.local_scope = true;
  e.list = [](const mcp::McpPlace& p) { return list_qoder_mcp_servers(p.root); };
  e.create = [](const mcp::McpPlace& p, McpScope s, std::string_view n, const Json& c) {
    create_qoder_mcp_server(s, p.root, n, c);
  };
  e.update = [](const mcp::McpPlace& p, McpScope s, std::string_view n, const Json& c) {
    update_qoder_mcp_server(s, p.root, n, c);
  };
  e.remove = [](const mcp::McpPlace& p, McpScope s, std::string_view n) { delete_qoder_mcp_server(s, p.root, n); };
  e.set_enabled = [](const mcp::McpPlace& p, McpScope s, std::string_view n, bool on) {
    set_qoder_mcp_server_enabled(s, p.root, n, on);
  };
  return e;
}

}  // namespace tw::claude
