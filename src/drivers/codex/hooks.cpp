// Codex hook groups: the `hooks` table of config.toml, arrays of tables per event, each
// group holding its handlers as an array of tables.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "agent_config/hooks/positions.h"
#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/hooks.h"
#include "drivers/launch/cli_path.h"

namespace tw::hooks {

namespace fs = std::filesystem;
using config_files::TomlDocument;
using config_files::TomlValue;

std::optional<TomlValue> json_to_toml_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return std::nullopt;
    case Json::value_t::boolean: return TomlValue::boolean(v.get<bool>());
    case Json::value_t::string: return TomlValue::string(v.get<std::string>());
    case Json::value_t::number_integer: return TomlValue::integer(v.get<int64_t>());
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return TomlValue::integer(static_cast<int64_t>(u));
      }
      return TomlValue::floating(static_cast<double>(u));
    }
    case Json::value_t::number_float: return TomlValue::floating(v.get<double>());
    case Json::value_t::array: {
      std::vector<TomlValue> elements;
      for (const auto& e : v) {
        if (auto t = json_to_toml_value(e)) elements.push_back(std::move(*t));
      }
      return TomlValue::array(std::move(elements));
    }
    case Json::value_t::object: {
      TomlValue::Entries entries;
      for (const auto& [k, e] : v.items()) {
        if (auto t = json_to_toml_value(e)) entries.emplace_back(k, std::move(*t));
      }
      return TomlValue::inline_table(std::move(entries));
    }
    case Json::value_t::binary: return std::nullopt;
  }
  return std::nullopt;
}

TomlValue hook_action_to_toml(const HookAction& a) {
  TomlValue::Entries e;
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) e.emplace_back(key, TomlValue::string(*v));
  };
  auto texts = [&](const char* key, const std::optional<std::vector<std::string>>& v) {
    if (!v) return;
    std::vector<TomlValue> items;
    for (const auto& s : *v) items.push_back(TomlValue::string(s));
    e.emplace_back(key, TomlValue::array(std::move(items)));
  };
  auto flag = [&](const char* key, const std::optional<bool>& v) {
    if (v) e.emplace_back(key, TomlValue::boolean(*v));
  };
  e.emplace_back("type", TomlValue::string(a.type));
  text("command", a.command);
  texts("args", a.args);
  text("commandWindows", a.command_windows);
  text("shell", a.shell);
  if (a.timeout) e.emplace_back("timeout", TomlValue::integer(*a.timeout));
  text("statusMessage", a.status_message);
  flag("async", a.async);
  flag("asyncRewake", a.async_rewake);
  text("if", a.if_condition);
  text("url", a.url);
  if (a.headers) {
    TomlValue::Entries headers;
    for (const auto& [k, v] : *a.headers) headers.emplace_back(k, TomlValue::string(v));
    e.emplace_back("headers", TomlValue::inline_table(std::move(headers)));
  }
  texts("allowedEnvVars", a.allowed_env_vars);
  text("prompt", a.prompt);
  text("model", a.model);
  text("server", a.server);
  text("tool", a.tool);
  if (a.input) {
    if (auto v = json_to_toml_value(**a.input)) e.emplace_back("input", std::move(*v));
  }
  for (const auto& [k, v] : a.other) {
    if (auto t = json_to_toml_value(*v)) e.emplace_back(k, std::move(*t));
  }
  return TomlValue::table(std::move(e));
}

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

TomlValue codex_hook_group_to_toml(const std::optional<std::string>& matcher, const std::vector<HookAction>& actions) {
  TomlValue::Entries e;
  if (matcher) e.emplace_back("matcher", TomlValue::string(*matcher));
  std::vector<TomlValue> handlers;
  for (const auto& a : actions) handlers.push_back(hook_action_to_toml(a));
  e.emplace_back("hooks", TomlValue::array_of_tables(std::move(handlers)));
  return TomlValue::table(std::move(e));
}

std::vector<HookGroup> codex_hook_groups_of(const TomlDocument& doc, HookScope scope) {
  std::vector<HookGroup> out;
  auto hooks = doc.get({"hooks"});
  if (!hooks || !hooks->is_table()) return out;
  const HookSource source = hook_source_of_scope(scope);
  const std::string key = hook_source_key(source);
  for (const auto& [event, groups] : hooks->entries()) {
    if (!groups.is_array_of_tables()) continue;
    for (size_t i = 0; i < groups.elements().size(); ++i) {
      const TomlValue& g = groups.elements()[i];
      HookGroup group;
      group.id = format_hook_group_id(key, event, i);
      group.event = event;
      if (const TomlValue* m = g.find("matcher"); m && m->is_string()) group.matcher = *m->as_string();
      if (const TomlValue* h = g.find("hooks"); h && h->is_array_of_tables()) {
        for (const auto& t : h->elements()) group.actions.push_back(hook_action_from_toml(t));
      }
      group.scope = scope;
      group.source = source;
      group.editable = true;
      out.push_back(std::move(group));
    }
  }
  return out;
}

fs::path codex_hooks_config_path(HookScope scope, const std::optional<fs::path>& workspace_root) {
  switch (scope) {
    case HookScope::kUser: return codex::codex_home_dir() / "config.toml";
    case HookScope::kProjectShared:
      if (!workspace_root) throw AppError::invalid("项目范围需要激活工作区");
      return *workspace_root / ".codex" / "config.toml";
    case HookScope::kProjectLocal: break;
  }
  throw AppError::invalid("Codex 不支持仅本机项目钩子");
}

namespace {

// The state of a config.toml's hooks that its group ids refer to.
std::string hooks_state(const TomlDocument& doc) {
  auto h = doc.get({"hooks"});
  return h ? toml_value_to_json(*h).dump() : "null";
}

}  // namespace

std::vector<HookGroup> list_codex_hook_groups(const std::optional<fs::path>& workspace_root) {
  auto groups_of_file = [](const fs::path& path, HookScope scope) {
    try {
      TomlDocument doc = config_files::read_toml_document(path);
      remember_hook_positions(path, hooks_state(doc));
      return codex_hook_groups_of(doc, scope);
    } catch (const AppError& e) {
      log_line("[hooks]", "read " + path.string() + " failed: " + e.text());
      return std::vector<HookGroup>{};
    }
  };
  std::vector<HookGroup> out =
      groups_of_file(codex::codex_home_dir() / "config.toml", HookScope::kUser);
  if (workspace_root) {
    auto project = groups_of_file(*workspace_root / ".codex" / "config.toml", HookScope::kProjectShared);
    out.insert(out.end(), std::make_move_iterator(project.begin()), std::make_move_iterator(project.end()));
  }
  return out;
}

uint64_t codex_append_hook_group(TomlDocument& doc, const HookGroupInput& input) {
  auto hooks = doc.get({"hooks"});
  if (!hooks) {
    doc.set({"hooks"}, TomlValue::table());
  } else if (!hooks->is_table()) {
    throw AppError::invalid("config.toml 的 hooks 不是表");
  }
  // Only the per-event sections carry the table; a bare [hooks] line goes once it is empty.
  if (auto h = doc.get({"hooks"}); h && h->form() == TomlValue::TableForm::kHeader) doc.make_implicit({"hooks"});
  auto existing = doc.get({"hooks", input.event});
  if (existing && !existing->is_array_of_tables()) {
    throw AppError::invalid("hooks." + input.event + " 不是 array of tables");
  }
  return doc.append_table({"hooks", input.event}, codex_hook_group_to_toml(input.matcher, input.actions));
}

namespace {

// The group the id names, checked as delete and update need it.
void require_group(const TomlDocument& doc, const HookGroupId& id) {
  auto hooks = doc.get({"hooks"});
  if (!hooks || !hooks->is_table()) throw AppError::not_found("hooks 表不存在");
  const TomlValue* groups = hooks->find(id.event);
  if (!groups || !groups->is_array_of_tables()) throw AppError::not_found("hooks." + id.event + " 不存在");
  if (id.index >= groups->elements().size() || !groups->elements()[id.index].is_table()) {
    throw AppError::not_found("hooks." + id.event + "[" + std::to_string(id.index) + "] 不存在");
  }
}

HookGroupId checked_id(HookScope scope, std::string_view id_text) {
  HookGroupId id = parse_hook_group_id(id_text);
  if (id.source_key != hook_source_key(hook_source_of_scope(scope))) throw AppError::invalid("id 与 scope 不匹配");
  return id;
}

// One read-change-write of the scope's file under its edit lock. A positional edit first
// checks that the file's hooks are those its ids came from.
template <class F>
void edit_hooks_file(const fs::path& path, F change, bool positional = false) {
  config_files::with_file_edit_lock(path, [&] {
    TomlDocument doc = config_files::read_toml_document(path);
    if (positional) check_hook_positions(path, hooks_state(doc));
    change(doc);
    config_files::write_toml_document(path, doc);
    remember_hook_positions(path, hooks_state(doc));
  });
}

HookGroup answer(HookScope scope, std::string id, const HookGroupInput& input) {
  return {std::move(id), input.event, input.matcher, input.actions, scope, hook_source_of_scope(scope), true};
}

}  // namespace

void codex_remove_hook_group(TomlDocument& doc, const HookGroupId& id) {
  require_group(doc, id);
  doc.remove({"hooks", id.event, static_cast<size_t>(id.index)});
  auto rest = doc.get({"hooks", id.event});
  if (rest && rest->elements().empty()) doc.remove({"hooks", id.event});
}

HookGroup create_codex_hook_group(HookScope scope, const std::optional<fs::path>& workspace_root,
                                  const HookGroupInput& input) {
  validate_hook_group(input.event, input.actions);
  const fs::path path = codex_hooks_config_path(scope, workspace_root);
  uint64_t index = 0;
  edit_hooks_file(path, [&](TomlDocument& doc) { index = codex_append_hook_group(doc, input); });
  return answer(scope, format_hook_group_id(hook_source_key(hook_source_of_scope(scope)), input.event, index), input);
}

HookGroup update_codex_hook_group(HookScope scope, const std::optional<fs::path>& workspace_root, std::string_view id_text,
                                  const HookGroupInput& input) {
  validate_hook_group(input.event, input.actions);
  const fs::path path = codex_hooks_config_path(scope, workspace_root);
  std::string new_id(id_text);
  edit_hooks_file(path, [&](TomlDocument& doc) {
    HookGroupId id = checked_id(scope, id_text);
    if (input.event != id.event) {
      codex_remove_hook_group(doc, id);
      uint64_t index = codex_append_hook_group(doc, input);
      new_id = format_hook_group_id(id.source_key, input.event, index);
      return;
    }
    require_group(doc, id);
    const config_files::TomlPath group{"hooks", id.event, static_cast<size_t>(id.index)};
    auto with = [&](const char* key) {
      config_files::TomlPath p = group;
      p.emplace_back(key);
      return p;
    };
    if (input.matcher) {
      doc.set(with("matcher"), TomlValue::string(*input.matcher));
    } else {
      doc.remove(with("matcher"));
    }
    std::vector<TomlValue> handlers;
    for (const auto& a : input.actions) handlers.push_back(hook_action_to_toml(a));
    auto old = doc.get(with("hooks"));
    // Same number of handlers: each new handler section keeps the comments and blank lines
    // around the old one's header. Otherwise the old sections go with their decoration.
    if (!old || !old->is_array_of_tables() || old->elements().size() != handlers.size()) doc.remove(with("hooks"));
    doc.set(with("hooks"), TomlValue::array_of_tables(std::move(handlers)));
  }, true);
  return answer(scope, std::move(new_id), input);
}

void delete_codex_hook_group(HookScope scope, const std::optional<fs::path>& workspace_root, std::string_view id_text) {
  const fs::path path = codex_hooks_config_path(scope, workspace_root);
  edit_hooks_file(path, [&](TomlDocument& doc) { codex_remove_hook_group(doc, checked_id(scope, id_text)); }, true);
}

HookFamilyEditor codex_hook_editor() {
  HookFamilyEditor e;
  e.list = [](const std::optional<fs::path>& root) { return list_codex_hook_groups(root); };
  e.create = [](HookScope scope, const std::optional<fs::path>& root, const HookGroupInput& input) {
    return create_codex_hook_group(scope, root, input);
  };
  e.update = [](HookScope scope, const std::optional<fs::path>& root, std::string_view id,
                const HookGroupInput& input) { return update_codex_hook_group(scope, root, id, input); };
  e.remove = [](HookScope scope, const std::optional<fs::path>& root, std::string_view id) {
    delete_codex_hook_group(scope, root, id);
  };
  return e;
}

}  // namespace tw::hooks
