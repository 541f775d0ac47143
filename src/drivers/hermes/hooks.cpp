#include "drivers/hermes/hooks.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "agent_config/hooks/positions.h"
#include "base/core/core.h"
#include "drivers/hermes/hermes.h"

namespace tw::hooks {

namespace {

using hermes::YamlValue;

constexpr std::string_view kSourceKey = "hermes";

bool keeps_matcher(std::string_view event) { return event == "pre_tool_call" || event == "post_tool_call"; }

// The checks and the entry of create and update, before the file is read.
YamlValue entry_of(const HookGroupInput& input) {
  if (!hermes_hook_event_supported(input.event)) {
    throw AppError::invalid("不支持的 hermes 钩子事件: " + input.event);
  }
  if (input.actions.empty()) throw AppError::invalid("至少需要一个动作");
  const HookAction& first = input.actions.front();
  if (!first.command || is_unicode_blank(*first.command)) throw AppError::invalid("command 不能为空");
  YamlValue entry = YamlValue::mapping();
  if (keeps_matcher(input.event) && input.matcher) entry.insert("matcher", YamlValue::string(*input.matcher));
  entry.insert("command", YamlValue::string(*first.command));
  if (first.timeout) entry.insert("timeout", YamlValue::integer(*first.timeout));
  return entry;
}

// The group a listed or written entry stands for; nothing for an item that is not one.
std::optional<HookGroup> group_of(std::string_view event, uint64_t index, const YamlValue& item) {
  const YamlValue* command = item.find("command");
  if (!command || !command->is_string() || command->text().empty()) return std::nullopt;
  HookGroup g;
  g.id = format_hook_group_id(kSourceKey, event, index);
  g.event = std::string(event);
  if (const YamlValue* m = item.find("matcher"); m && m->is_string()) g.matcher = m->text();
  HookAction a;
  a.type = "command";
  a.command = command->text();
  if (const YamlValue* t = item.find("timeout")) {
    auto v = t->as_int();
    if (v && *v >= 0 && *v <= std::numeric_limits<uint32_t>::max()) a.timeout = uint32_t(*v);
  }
  g.actions.push_back(std::move(a));
  g.scope = HookScope::kUser;
  g.source = HookSource{HookSource::Kind::kUser, {}};
  g.editable = true;
  return g;
}

HookGroupId hermes_id(std::string_view id) {
  HookGroupId parsed = parse_hook_group_id(id);
  if (parsed.source_key != kSourceKey) throw AppError::invalid("非法 id: " + std::string(id));
  return parsed;
}

// Removes the id's item from the block (deleting and moving).
void remove_item(YamlValue& block, const HookGroupId& parsed, std::string_view id) {
  YamlValue* list = block.find(parsed.event);
  if (!list || !list->is_seq()) throw AppError::invalid("hooks 组不存在: " + std::string(id));
  auto& items = list->items();
  if (parsed.index >= items.size()) throw AppError::invalid("hooks 索引越界: " + std::string(id));
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(parsed.index));
  if (items.empty()) block.swap_remove(parsed.event);
}

// Appends the entry to its event's list; its index.
uint64_t append_item(YamlValue& block, const std::string& event, YamlValue entry) {
  YamlValue* list = block.find(event);
  if (!list) {
    block.insert(event, YamlValue::sequence());
    list = block.find(event);
  }
  if (!list->is_seq()) throw AppError::invalid("hooks." + event + " 不是列表");
  list->items().push_back(std::move(entry));
  return list->items().size() - 1;
}

// The state of the hooks block that its group ids refer to.
std::string block_state(const YamlValue& block) { return block.to_json().value_or(nlohmann::json()).dump(); }

// One read-change-write of the block; `change` edits it in place. A positional edit first
// checks that the block is the one its ids came from.
void edit_block(const std::function<void(YamlValue&)>& change, bool positional = false) {
  const auto path = hermes::hermes_config_path();
  hermes::hermes_yaml_update(path, "hooks", [&](const YamlValue& cur) -> std::optional<YamlValue> {
    YamlValue block = hermes_hooks_block(cur);
    if (positional) check_hook_positions(path, block_state(block));
    change(block);
    remember_hook_positions(path, block_state(block));
    return block;
  });
}

}  // namespace

bool hermes_hook_event_supported(std::string_view event) {
  static constexpr std::array<std::string_view, 9> kEvents = {
      "pre_tool_call",  "post_tool_call", "pre_llm_call",   "post_llm_call", "on_session_start",
      "on_session_end", "subagent_start", "subagent_stop", "pre_verify"};
  for (auto e : kEvents) {
    if (e == event) return true;
  }
  return false;
}

YamlValue hermes_hooks_block(const YamlValue& hooks) {
  if (hooks.is_null()) return YamlValue::mapping();
  if (!hooks.is_map()) throw AppError::invalid("config.yaml 的 hooks 块不是 mapping");
  return hooks;
}

std::vector<HookGroup> hermes_list_hook_groups() {
  YamlValue block = hermes_hooks_block(hermes::hermes_config_read_key("hooks"));
  remember_hook_positions(hermes::hermes_config_path(), block_state(block));
  std::vector<HookGroup> out;
  for (const auto& e : block.entries()) {
    std::string event = e.key.is_string() ? e.key.text() : "";
    if (!e.value.is_seq()) continue;
    const auto& items = e.value.items();
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto g = group_of(event, i, items[i])) out.push_back(std::move(*g));
    }
  }
  return out;
}

HookGroup hermes_create_hook_group(const HookGroupInput& input) {
  YamlValue entry = entry_of(input);
  uint64_t index = 0;
  edit_block([&](YamlValue& block) { index = append_item(block, input.event, entry); });
  return *group_of(input.event, index, entry);
}

HookGroup hermes_update_hook_group(std::string_view id, const HookGroupInput& input) {
  HookGroupId parsed = hermes_id(id);
  YamlValue entry = entry_of(input);
  uint64_t index = parsed.index;
  edit_block([&](YamlValue& block) {
    if (input.event == parsed.event) {
      YamlValue* list = block.find(parsed.event);
      if (!list || !list->is_seq()) throw AppError::invalid("hooks 组不存在: " + std::string(id));
      if (parsed.index >= list->items().size()) throw AppError::invalid("hooks 索引越界: " + std::string(id));
      list->items()[parsed.index] = entry;
      return;
    }
    remove_item(block, parsed, id);
    index = append_item(block, input.event, entry);
  }, true);
  return *group_of(input.event, index, entry);
}

void hermes_delete_hook_group(std::string_view id) {
  HookGroupId parsed = hermes_id(id);
  edit_block([&](YamlValue& block) { remove_item(block, parsed, id); }, true);
}

HookFamilyEditor hermes_hook_editor() {
  // Hermes keeps hooks at the user level only.
  auto user_only = [](HookScope scope) {
    if (scope != HookScope::kUser) throw AppError::invalid("Hermes hooks 仅用户级(~/.hermes/config.yaml)");
  };
  HookFamilyEditor e;
  e.list = [](const HookFamilyEditor::Root&) { return hermes_list_hook_groups(); };
  e.create = [user_only](HookScope scope, const HookFamilyEditor::Root&, const HookGroupInput& in) {
    user_only(scope);
    return hermes_create_hook_group(in);
  };
  e.update = [user_only](HookScope scope, const HookFamilyEditor::Root&, std::string_view id,
                         const HookGroupInput& in) {
    user_only(scope);
    return hermes_update_hook_group(id, in);
  };
  e.remove = [user_only](HookScope scope, const HookFamilyEditor::Root&, std::string_view id) {
    user_only(scope);
    hermes_delete_hook_group(id);
  };
  return e;
}

}  // namespace tw::hooks
