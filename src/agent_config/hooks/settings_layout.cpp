// The Claude-style hooks layout and the hooks that plugins declare.
#include "agent_config/hooks/settings_layout.h"

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/limited.h"

namespace tw::hooks {

namespace fs = std::filesystem;

Json hook_group_to_entry_json(const std::vector<HookAction>& actions, const std::optional<std::string>& matcher) {
  Json entry = Json::object();
  try {
    Json list = Json::array();
    for (const auto& a : actions) list.push_back(Json(hook_action_to_ordered_json(a)));
    entry["hooks"] = std::move(list);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("序列化动作列表失败: ") + e.what());
  }
  if (matcher) entry["matcher"] = *matcher;
  return entry;
}

HookGroupBody hook_group_from_entry(const Json& entry) {
  HookGroupBody body;
  if (!entry.is_object()) return body;
  auto m = entry.find("matcher");
  if (m != entry.end() && m->is_string()) body.matcher = m->get<std::string>();
  auto h = entry.find("hooks");
  if (h == entry.end()) return body;
  try {
    if (!h->is_array()) throw AppError::invalid("invalid type: " + std::string(h->type_name()) + ", expected a sequence");
    for (const auto& a : *h) body.actions.push_back(hook_action_from_json(a));
  } catch (const AppError& e) {
    throw AppError::invalid("解析动作列表失败: " + e.text());
  }
  return body;
}

std::vector<HookGroup> hook_groups_from_value(const Json& value, HookScope scope, const HookSource& source, bool editable) {
  std::vector<HookGroup> out;
  if (!value.is_object()) return out;
  auto h = value.find("hooks");
  if (h == value.end() || !h->is_object()) return out;
  const std::string key = hook_source_key(source);
  for (const auto& [event, list] : h->items()) {
    if (!list.is_array()) continue;
    for (size_t i = 0; i < list.size(); ++i) {
      HookGroupBody body = hook_group_from_entry(list[i]);
      HookGroup g;
      g.id = format_hook_group_id(key, event, i);
      g.event = event;
      g.matcher = std::move(body.matcher);
      g.actions = std::move(body.actions);
      g.scope = scope;
      g.source = source;
      g.editable = editable;
      out.push_back(std::move(g));
    }
  }
  return out;
}

std::pair<std::string, std::string> split_plugin_id(std::string_view id) {
  size_t at = id.find('@');
  if (at == std::string_view::npos) return {std::string(id), std::string()};
  return {std::string(id.substr(0, at)), std::string(id.substr(at + 1))};
}

std::vector<HookGroup> plugin_hook_groups(const std::vector<PluginRef>& plugins, const fs::path& manifest) {
  std::vector<HookGroup> out;
  for (const auto& p : plugins) {
    fs::path file = p.folder / "hooks" / "hooks.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) file = p.folder / manifest;
    if (!fs::exists(file, ec)) continue;
    try {
      std::optional<std::string> text = read_file(file, ec);
      if (!text) throw AppError::io("读取 " + file.string() + " 失败: " + ec.message());
      Json doc;
      try {
        doc = tw::json::parse_limited(*text);
      } catch (const Json::exception& e) {
        throw AppError::invalid("解析 " + file.string() + " 失败: " + e.what());
      }
      if (!doc.is_object() || !doc.contains("hooks")) continue;
      auto groups = hook_groups_from_value(Json{{"hooks", doc["hooks"]}}, HookScope::kUser,
                                           {HookSource::Kind::kPlugin, p.name}, false);
      out.insert(out.end(), std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
    } catch (const AppError& e) {
      log_line("[hooks]", "read plugin " + p.name + " hooks failed: " + e.text());
    }
  }
  return out;
}

}  // namespace tw::hooks
