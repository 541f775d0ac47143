// Pi hook groups in Pi's settings files.
#include "drivers/pi/hooks.h"

#include <nlohmann/json.hpp>

#include "agent_config/hooks/positions.h"
#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "drivers/launch/cli_path.h"
#include "drivers/pi/cli.h"
#include "drivers/pi/packages.h"

namespace tw::pi {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using hooks::HookFamilyEditor;
using hooks::HookGroup;
using hooks::HookGroupInput;
using hooks::HookScope;

namespace {

std::string hooks_package() { return std::string(PI_SUPPORTED_FEATURES[2].package_identity); }

bool is_blank_text(std::string_view s) { return is_unicode_blank(s); }

std::string source_key(HookScope scope) { return hooks::hook_source_key(hooks::hook_source_of_scope(scope)); }

Json group_json(const HookGroupInput& input) {
  Json g = Json::object();
  if (input.matcher) g["matcher"] = *input.matcher;
  Json actions = Json::array();
  for (const auto& a : input.actions) actions.push_back(Json(hooks::hook_action_to_ordered_json(a)));
  g["hooks"] = std::move(actions);
  return g;
}

HookGroup make_group(HookScope scope, const std::string& event, uint64_t index, const HookGroupInput& input) {
  HookGroup g;
  g.id = hooks::format_hook_group_id(source_key(scope), event, index);
  g.event = event;
  g.matcher = input.matcher;
  g.actions = input.actions;
  g.scope = scope;
  g.source = hooks::hook_source_of_scope(scope);
  g.editable = true;
  return g;
}

// The "hooks" object of a settings document, created when absent.
Json& hooks_object(Json& doc, const fs::path& path) {
  if (!doc.contains("hooks")) doc["hooks"] = Json::object();
  Json& h = doc["hooks"];
  if (!h.is_object()) throw AppError::invalid(lossy_utf8(path.string()) + " 的 hooks 不是 JSON object");
  return h;
}

Json& event_array(Json& hooks, const std::string& event, const fs::path& path) {
  if (!hooks.contains(event)) hooks[event] = Json::array();
  Json& a = hooks[event];
  if (!a.is_array()) throw AppError::invalid(lossy_utf8(path.string()) + " 的 hooks." + event + " 不是 JSON array");
  return a;
}

// The group the id names, in the file of `scope`; AppError::not_found otherwise.
hooks::HookGroupId locate(Json& doc, HookScope scope, std::string_view id, const fs::path& path) {
  auto parsed = hooks::parse_hook_group_id(id);
  auto missing = [&] { return AppError::not_found("hook group " + std::string(id)); };
  if (parsed.source_key != source_key(scope)) throw missing();
  Json& h = hooks_object(doc, path);
  auto it = h.find(parsed.event);
  if (it == h.end() || !it->is_array() || parsed.index >= it->size()) throw missing();
  return parsed;
}

// The state of a settings file's hooks that its group ids refer to.
std::string hooks_state(const Json& doc) {
  auto it = doc.is_object() ? doc.find("hooks") : doc.end();
  return !doc.is_object() || it == doc.end() ? "null" : it->dump();
}

void remove_at(Json& hooks, const hooks::HookGroupId& id) {
  Json& a = hooks[id.event];
  a.erase(a.begin() + static_cast<std::ptrdiff_t>(id.index));
  if (a.empty()) hooks.erase(id.event);
}

}  // namespace

const std::vector<std::string_view>& pi_hook_events() {
  static const std::vector<std::string_view> events{"SessionStart", "SessionEnd", "UserPromptSubmit",
                                                    "PreToolUse",   "PostToolUse", "PostToolUseFailure",
                                                    "PreCompact",   "PostCompact", "Stop"};
  return events;
}

void validate_pi_hook_group(const HookGroupInput& input) {
  const auto& events = pi_hook_events();
  if (std::find(events.begin(), events.end(), input.event) == events.end()) {
    throw AppError::invalid(hooks_package() + " 不支持事件：" + input.event);
  }
  if (input.actions.empty()) throw AppError::invalid("至少需要一个动作");
  for (const auto& a : input.actions) {
    if (a.type != "command") throw AppError::invalid(hooks_package() + " 目前只支持 command 动作");
    if (!a.command || is_blank_text(*a.command)) throw AppError::invalid("command 动作必须填写 command 字段");
  }
}

fs::path pi_hooks_settings_path(HookScope scope, const std::optional<fs::path>& root, const fs::path& agent_home) {
  switch (scope) {
    case HookScope::kUser: return agent_home / "settings.json";
    case HookScope::kProjectShared:
      if (!root) throw AppError::invalid("项目范围需要激活工作区");
      return *root / ".pi" / "settings.json";
    case HookScope::kProjectLocal: break;
  }
  throw AppError::invalid("Pi hooks 不支持仅本机项目配置；请使用项目共享 .pi/settings.json");
}

std::vector<HookGroup> read_pi_settings_hook_groups(const fs::path& path, HookScope scope) {
  std::vector<HookGroup> out;
  Json doc;
  try {
    doc = config_files::read_json_file(path);
  } catch (const std::exception& e) {
    log_line("[hooks]", "read " + lossy_utf8(path.string()) + " failed: " + e.what());
    return out;
  }
  hooks::remember_hook_positions(path, hooks_state(doc));
  auto h = doc.find("hooks");
  if (h == doc.end()) return out;
  if (!h->is_object()) {
    log_line("[hooks]", "read " + lossy_utf8(path.string()) + " failed: hooks is not an object");
    return out;
  }
  for (const auto& [event, groups] : h->items()) {
    if (!groups.is_array()) continue;
    for (size_t i = 0; i < groups.size(); ++i) {
      const Json& g = groups[i];
      try {
        HookGroupInput input;
        input.event = event;
        if (auto m = g.find("matcher"); m != g.end() && m->is_string()) input.matcher = m->get<std::string>();
        auto actions = g.find("hooks");
        if (actions != g.end() && actions->is_array()) {
          for (const auto& a : *actions) input.actions.push_back(hooks::hook_action_from_json(a));
        }
        out.push_back(make_group(scope, event, i, input));
      } catch (const std::exception& e) {
        log_line("[hooks]", "skipped " + event + "[" + std::to_string(i) + "] of " + lossy_utf8(path.string()) + ": " + e.what());
      }
    }
  }
  return out;
}

std::vector<HookGroup> list_pi_hook_groups(const std::optional<fs::path>& root, const fs::path& agent_home) {
  auto out = read_pi_settings_hook_groups(pi_hooks_settings_path(HookScope::kUser, root, agent_home), HookScope::kUser);
  if (root) {
    auto project = read_pi_settings_hook_groups(pi_hooks_settings_path(HookScope::kProjectShared, root, agent_home),
                                                HookScope::kProjectShared);
    out.insert(out.end(), project.begin(), project.end());
  }
  return out;
}

HookGroup create_pi_hook_group(HookScope scope, const std::optional<fs::path>& root, const fs::path& agent_home,
                               const HookGroupInput& input) {
  validate_pi_hook_group(input);
  const fs::path path = pi_hooks_settings_path(scope, root, agent_home);
  hooks::validate_hook_group(input.event, input.actions);
  HookGroup created;
  // The package filters of the same file are edited under the same lock.
  config_files::with_file_edit_lock(path, [&] {
    Json doc = config_files::read_json_file(path);
    Json& groups = event_array(hooks_object(doc, path), input.event, path);
    groups.push_back(group_json(input));
    config_files::write_json_file(path, doc);
    hooks::remember_hook_positions(path, hooks_state(doc));
    created = make_group(scope, input.event, groups.size() - 1, input);
  });
  return created;
}

HookGroup update_pi_hook_group(HookScope scope, const std::optional<fs::path>& root, const fs::path& agent_home,
                               std::string_view id, const HookGroupInput& input) {
  validate_pi_hook_group(input);
  const fs::path path = pi_hooks_settings_path(scope, root, agent_home);
  hooks::validate_hook_group(input.event, input.actions);
  HookGroup updated;
  config_files::with_file_edit_lock(path, [&] {
    Json doc = config_files::read_json_file(path);
    hooks::check_hook_positions(path, hooks_state(doc));
    auto at = locate(doc, scope, id, path);
    Json& h = hooks_object(doc, path);
    if (at.event == input.event) {
      h[at.event][at.index] = group_json(input);
      updated = make_group(scope, input.event, at.index, input);
    } else {
      Json& groups = event_array(h, input.event, path);
      groups.push_back(group_json(input));
      const uint64_t index = groups.size() - 1;
      remove_at(h, at);
      updated = make_group(scope, input.event, index, input);
    }
    config_files::write_json_file(path, doc);
    hooks::remember_hook_positions(path, hooks_state(doc));
  });
  return updated;
}

void delete_pi_hook_group(HookScope scope, const std::optional<fs::path>& root, const fs::path& agent_home,
                          std::string_view id) {
  const fs::path path = pi_hooks_settings_path(scope, root, agent_home);
  config_files::with_file_edit_lock(path, [&] {
    Json doc = config_files::read_json_file(path);
    hooks::check_hook_positions(path, hooks_state(doc));
    auto at = locate(doc, scope, id, path);
    remove_at(hooks_object(doc, path), at);
    config_files::write_json_file(path, doc);
    hooks::remember_hook_positions(path, hooks_state(doc));
  });
}

HookFamilyEditor pi_hook_editor() {
  // The agent home is resolved at each call, so an editor made at start follows HOME.
  HookFamilyEditor e;
  e.list = [](const HookFamilyEditor::Root& root) {
    return list_pi_hook_groups(root, cli_path::cli_config_home(pi::kPiCli));
  };
  e.create = [](HookScope scope, const HookFamilyEditor::Root& root, const HookGroupInput& in) {
    return create_pi_hook_group(scope, root, cli_path::cli_config_home(pi::kPiCli), in);
  };
  e.update = [](HookScope scope, const HookFamilyEditor::Root& root, std::string_view id,
                const HookGroupInput& in) {
    return update_pi_hook_group(scope, root, cli_path::cli_config_home(pi::kPiCli), id, in);
  };
  e.remove = [](HookScope scope, const HookFamilyEditor::Root& root, std::string_view id) {
    delete_pi_hook_group(scope, root, cli_path::cli_config_home(pi::kPiCli), id);
  };
  return e;
}

}  // namespace tw::pi
