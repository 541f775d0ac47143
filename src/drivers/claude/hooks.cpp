// Claude-style hook settings: removing a hook group from a settings value by its id, and
// Claude Code's managed settings file.
#include <cmath>

#include "base/config_files/toml_doc.h"
#include "drivers/claude/claude.h"
#include "drivers/claude/files.h"

namespace tw::claude {

namespace {

struct HookGroupId {
  std::string source;
  std::string event;
  size_t position = 0;
};

HookGroupId parse_hook_group_id(std::string_view id) {
  auto invalid = [&] { return AppError::invalid("非法 id: " + std::string(id)); };
  size_t a = id.find("::");
  if (a == std::string_view::npos) throw invalid();
  size_t b = id.find("::", a + 2);
  if (b == std::string_view::npos || id.find("::", b + 2) != std::string_view::npos) throw invalid();
  std::string_view pos = id.substr(b + 2);
  if (pos.empty() || pos.size() > 18) throw invalid();
  size_t n = 0;
  for (char c : pos) {
    if (c < '0' || c > '9') throw invalid();
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return {std::string(id.substr(0, a)), std::string(id.substr(a + 2, b - a - 2)), n};
}

std::string_view scope_key(HookScope scope) {
  switch (scope) {
    case HookScope::kUser: return "user";
    case HookScope::kProjectShared: return "project_shared";
    case HookScope::kProjectLocal: return "project_local";
  }
  return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Hook handlers read from TOML

using config_files::TomlValue;

Json toml_value_to_json(const TomlValue& value) {
  switch (value.kind()) {
    case TomlValue::Kind::kString:
    case TomlValue::Kind::kDateTime: return *value.as_string();
    case TomlValue::Kind::kInteger: return *value.as_integer();
    case TomlValue::Kind::kFloat: {
      double d = *value.as_float();
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case TomlValue::Kind::kBoolean: return *value.as_boolean();
    case TomlValue::Kind::kArray:
    case TomlValue::Kind::kArrayOfTables: {
      Json out = Json::array();
      for (const auto& e : value.elements()) out.push_back(toml_value_to_json(e));
      return out;
    }
    case TomlValue::Kind::kTable: {
      Json out = Json::object();
      for (const auto& [k, v] : value.entries()) out[k] = toml_value_to_json(v);
      return out;
    }
  }
  return nullptr;
}

namespace {

// A plain value of the handler table (an inline table or array included); [sections],
// dotted-key tables and arrays of tables are not.
bool is_plain_value(const TomlValue& v) { return !v.is_table() && !v.is_array_of_tables(); }

std::optional<std::string> toml_text(const TomlValue& v) {
  if (!v.is_string()) return std::nullopt;
  return *v.as_string();
}

std::optional<std::vector<std::string>> toml_strings(const TomlValue& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v.elements()) {
    if (e.is_string()) out.push_back(*e.as_string());
  }
  return out;
}

}  // namespace

HookAction hook_action_from_toml(const TomlValue& table) {
  HookAction a;
  for (const auto& [key, v] : table.entries()) {
    if (key == "type") {
      a.type = toml_text(v).value_or("");
    } else if (key == "command") {
      a.command = toml_text(v);
    } else if (key == "args") {
      a.args = toml_strings(v);
    } else if (key == "commandWindows") {
      a.command_windows = toml_text(v);
    } else if (key == "shell") {
      a.shell = toml_text(v);
    } else if (key == "timeout") {
      auto n = v.is_integer() ? v.as_integer() : std::nullopt;
      if (n && *n >= 0 && *n <= 4294967295LL) a.timeout = static_cast<uint32_t>(*n);
    } else if (key == "statusMessage") {
      a.status_message = toml_text(v);
    } else if (key == "async") {
      a.async = v.as_boolean();
    } else if (key == "asyncRewake") {
      a.async_rewake = v.as_boolean();
    } else if (key == "if") {
      a.if_condition = toml_text(v);
    } else if (key == "url") {
      a.url = toml_text(v);
    } else if (key == "headers") {
      if (v.is_inline_table()) {
        std::map<std::string, std::string> headers;
        for (const auto& [name, hv] : v.entries()) {
          if (hv.is_string()) headers[name] = *hv.as_string();
        }
        a.headers = std::move(headers);
      }
    } else if (key == "allowedEnvVars") {
      a.allowed_env_vars = toml_strings(v);
    } else if (key == "prompt") {
      a.prompt = toml_text(v);
    } else if (key == "model") {
      a.model = toml_text(v);
    } else if (key == "server") {
      a.server = toml_text(v);
    } else if (key == "tool") {
      a.tool = toml_text(v);
    } else if (key == "input") {
      if (is_plain_value(v)) a.input = toml_value_to_json(v);
    } else if (is_plain_value(v)) {
      a.other[key] = toml_value_to_json(v);
    }
  }
  return a;
}

Json hook_action_to_json(const HookAction& a) {
  Json out = Json::object();
  out["type"] = a.type;
  auto put = [&](const char* key, const auto& field) {
    if (field) out[key] = *field;
  };
  put("command", a.command);
  put("args", a.args);
  put("commandWindows", a.command_windows);
  put("shell", a.shell);
  put("timeout", a.timeout);
  put("statusMessage", a.status_message);
  put("async", a.async);
  put("asyncRewake", a.async_rewake);
  put("if", a.if_condition);
  put("url", a.url);
  put("headers", a.headers);
  put("allowedEnvVars", a.allowed_env_vars);
  put("prompt", a.prompt);
  put("model", a.model);
  put("server", a.server);
  put("tool", a.tool);
  put("input", a.input);
  for (const auto& [k, v] : a.other) out[k] = v;
  return out;
}

// ---------------------------------------------------------------------------------------
// Hook groups and managed settings

void claude_hooks_locate_group(Json& settings, HookScope scope, std::string_view group_id) {
  HookGroupId id = parse_hook_group_id(group_id);
  if (id.source != scope_key(scope)) throw AppError::invalid("id 与 scope 不匹配");
  if (!settings.is_object() || !settings.contains("hooks") || !settings["hooks"].is_object()) {
    throw AppError::not_found("hooks 字段不存在");
  }
  Json& hooks = settings["hooks"];
  if (!hooks.contains(id.event) || !hooks[id.event].is_array()) {
    throw AppError::not_found("hooks." + id.event + " 不存在");
  }
  Json& groups = hooks[id.event];
  if (id.position >= groups.size()) {
    throw AppError::not_found("hooks." + id.event + "[" + std::to_string(id.position) + "] 不存在");
  }
  groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(id.position));
  if (groups.empty()) hooks.erase(id.event);
}

std::vector<fs::path> claude_managed_settings_paths() {
  // Where Claude Code looks for administrator-managed settings on Linux.
  return {"/etc/claude-code/managed-settings.json"};
}

std::optional<Json> read_claude_managed_settings(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    std::string error;
    auto text = detail::read_text_file(path, &error);
    if (!text) {
      log_line("[hooks]", "read " + path.string() + " failed: read " + path.string() + ": " + error);
      return std::nullopt;
    }
    Json doc = Json::parse(*text, nullptr, false);
    if (doc.is_discarded()) {
      log_line("[hooks]", "read " + path.string() + " failed: parse " + path.string() + ": invalid JSON");
      return std::nullopt;
    }
    return doc;
  }
  return std::nullopt;
}

bool managed_disable_all_hooks(const std::vector<fs::path>& paths) {
  auto settings = read_claude_managed_settings(paths);
  if (!settings || !settings->is_object()) return false;
  auto it = settings->find("disableAllHooks");
  return it != settings->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tw::claude
