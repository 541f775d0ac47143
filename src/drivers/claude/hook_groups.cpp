// Hook groups in the Claude-style JSON settings files.
#include "drivers/claude/hook_groups.h"

#include <nlohmann/json.hpp>

#include "agent_config/hooks/positions.h"
#include "agent_config/plugins/plugins.h"
#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "base/json/limited.h"
#include "drivers/claude/claude.h"
#include "drivers/claude/cli.h"
#include "drivers/claude/plugin_listing.h"
#include "drivers/launch/cli_path.h"
#include "platform/folders.h"

namespace tw::claude {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using hooks::HookAction;
using hooks::HookGroup;
using hooks::HookGroupInput;
using hooks::HookScope;
using hooks::HookSource;

namespace {

// The state of a settings file's hooks that its group ids refer to.
std::string hooks_state(const Json& doc) {
  if (!doc.is_object()) return "null";
  auto it = doc.find("hooks");
  return it == doc.end() ? "null" : it->dump();
}

Json read_for_listing(const fs::path& path) {
  try {
    return config_files::read_json_file(path);
  } catch (const std::exception& e) {
    log_line("[hooks]", "read " + lossy_utf8(path.string()) + " failed: " + e.what());
    return Json::object();
  }
}

std::vector<HookGroup> read_settings_hook_groups(const fs::path& path, HookScope scope) {
  Json doc = read_for_listing(path);
  auto groups = hook_groups_from_value(doc, scope, hooks::hook_source_of_scope(scope), true);
  hooks::remember_hook_positions(path, hooks_state(doc));
  return groups;
}

// Appends the group at the end of its event; gives the new position.
uint64_t insert_hook_group(Json& doc, const HookGroupInput& input) {
  if (!doc.is_object()) doc = Json::object();
  Json& h = doc["hooks"];
  if (!h.is_object()) h = Json::object();
  Json& list = h[input.event];
  if (!list.is_array()) list = Json::array();
  list.push_back(hook_group_to_entry_json(input.actions, input.matcher));
  return list.size() - 1;
}

HookGroup made(HookScope scope, const HookGroupInput& input, uint64_t index) {
  HookGroup g;
  g.source = hooks::hook_source_of_scope(scope);
  g.id = hooks::format_hook_group_id(hooks::hook_source_key(g.source), input.event, index);
  g.event = input.event;
  g.matcher = input.matcher;
  g.actions = input.actions;
  g.scope = scope;
  g.editable = true;
  return g;
}

}  // namespace

fs::path hooks_settings_path(bool qoder, HookScope scope, const std::optional<fs::path>& root) {
  const char* folder = qoder ? ".qoder" : ".claude";
  if (scope == HookScope::kUser) {
    auto home = platform::home_dir();
    if (!home) throw AppError::internal("home_dir unavailable");
    return *home / folder / "settings.json";
  }
  if (!root) throw AppError::invalid("项目范围需要激活工作区");
  return *root / folder / (scope == HookScope::kProjectShared ? "settings.json" : "settings.local.json");
}

std::vector<HookGroup> list_settings_hook_groups(bool qoder, const std::optional<fs::path>& root) {
  auto out = read_settings_hook_groups(hooks_settings_path(qoder, HookScope::kUser, root), HookScope::kUser);
  if (root) {
    for (HookScope scope : {HookScope::kProjectShared, HookScope::kProjectLocal}) {
      auto more = read_settings_hook_groups(hooks_settings_path(qoder, scope, root), scope);
      out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  return out;
}

HookGroup create_settings_hook_group(const fs::path& path, HookScope scope, const HookGroupInput& input) {
  hooks::validate_hook_group(input.event, input.actions);
  uint64_t index = 0;
  config_files::with_file_edit_lock(path, [&] {
    Json doc = config_files::read_json_file(path);
    index = insert_hook_group(doc, input);
    config_files::write_json_file(path, doc);
    hooks::remember_hook_positions(path, hooks_state(doc));
  });
  return made(scope, input, index);
}

HookGroup update_settings_hook_group(const fs::path& path, HookScope scope, std::string_view id,
                                     const HookGroupInput& input) {
  hooks::validate_hook_group(input.event, input.actions);
  uint64_t index = 0;
  config_files::with_file_edit_lock(path, [&] {
    Json doc = config_files::read_json_file(path);
    hooks::check_hook_positions(path, hooks_state(doc));
    claude_hooks_locate_group(doc, scope, id);
    index = insert_hook_group(doc, input);
    config_files::write_json_file(path, doc);
    hooks::remember_hook_positions(path, hooks_state(doc));
  });
  return made(scope, input, index);
}

void delete_settings_hook_group(const fs::path& path, HookScope scope, std::string_view id) {
  config_files::with_file_edit_lock(path, [&] {
    Json doc = config_files::read_json_file(path);
    hooks::check_hook_positions(path, hooks_state(doc));
    claude_hooks_locate_group(doc, scope, id);
    config_files::write_json_file(path, doc);
    hooks::remember_hook_positions(path, hooks_state(doc));
  });
}

std::vector<HookGroup> managed_hook_groups(const std::vector<fs::path>& managed_paths) {
  if (managed_paths.empty()) return {};
  std::optional<Json> managed = read_claude_managed_settings(managed_paths);
  if (!managed) return {};
  try {
    return hook_groups_from_value(*managed, HookScope::kUser, {HookSource::Kind::kManaged, {}}, false);
  } catch (const AppError& e) {
    log_line("[hooks]", "managed settings hooks: " + e.text());
    return {};
  }
}

std::vector<HookGroup> claude_plugin_hook_groups(const fs::path& executable, const std::optional<fs::path>& root) {
  plugins::PluginRun run;
  run.program = executable;
  run.args = plugin_list_args();
  run.cwd = root;
  const std::string out = plugins::run_plugin_cli(run);
  Json listing;
  try {
    listing = tw::json::parse_limited(out);
  } catch (const Json::exception& e) {
    throw AppError::internal(std::string("parse plugin list: ") + e.what());
  }
  std::vector<hooks::PluginRef> refs;
  const Json* installed = listing.is_object() && listing.contains("installed") ? &listing["installed"] : nullptr;
  if (installed && installed->is_array()) {
    for (const auto& p : *installed) {
      if (!p.is_object() || p.value("enabled", false) != true) continue;
      auto id = p.find("id");
      auto path = p.find("installPath");
      // Built-in plugins have no folder of their own.
      if (id == p.end() || !id->is_string() || path == p.end() || !path->is_string()) continue;
      refs.push_back({fs::path(path->get<std::string>()), hooks::split_plugin_id(id->get<std::string>()).first});
    }
  }
  return hooks::plugin_hook_groups(refs, kPluginManifest);
}

hooks::HookFamilyEditor settings_hook_editor(bool qoder, std::vector<fs::path> managed_paths, bool plugins) {
  hooks::HookFamilyEditor e;
  e.list = [qoder, managed_paths, plugins](const hooks::HookFamilyEditor::Root& root) {
    auto groups = list_settings_hook_groups(qoder, root);
    auto managed = managed_hook_groups(managed_paths);
    groups.insert(groups.end(), std::make_move_iterator(managed.begin()), std::make_move_iterator(managed.end()));
    if (plugins) {
      try {
        auto exe = cli_path::configured_cli_binary(claude::kClaudeCli);
        auto more = claude_plugin_hook_groups(exe, root);
        groups.insert(groups.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      } catch (const std::exception& ex) {
        log_line("[hooks]", std::string("plugin hook groups left out: ") + ex.what());
      }
    }
    return groups;
  };
  e.create = [qoder](HookScope scope, const hooks::HookFamilyEditor::Root& root, const HookGroupInput& in) {
    return create_settings_hook_group(hooks_settings_path(qoder, scope, root), scope, in);
  };
  e.update = [qoder](HookScope scope, const hooks::HookFamilyEditor::Root& root, std::string_view id,
                     const HookGroupInput& in) {
    return update_settings_hook_group(hooks_settings_path(qoder, scope, root), scope, id, in);
  };
  e.remove = [qoder](HookScope scope, const hooks::HookFamilyEditor::Root& root, std::string_view id) {
    delete_settings_hook_group(hooks_settings_path(qoder, scope, root), scope, id);
  };
  return e;
}

hooks::HookRawTextCodec settings_raw_text_codec() {
  hooks::HookRawTextCodec c;
  c.to_text = [](const HookGroupBody& body) { return hook_group_to_entry_json(body.actions, body.matcher).dump(2); };
  c.from_text = [](const std::string& text) {
    Json value;
    try {
      value = tw::json::parse_limited(text);
    } catch (const Json::exception& e) {
      throw AppError::invalid(std::string("解析 JSON 失败: ") + e.what());
    }
    return hook_group_from_entry(value);
  };
  return c;
}

}  // namespace tw::claude
