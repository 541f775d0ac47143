// Codex's raw text of a hook group body.
#include "drivers/codex/hook_raw_text.h"

#include "base/core/core.h"
#include "drivers/codex/hooks.h"

namespace tw::hooks {

using config_files::TomlDocument;
using config_files::TomlValue;

std::string hook_group_to_toml_text(const HookGroupBody& body) {
  TomlDocument doc;
  doc.set({"group"}, codex_hook_group_to_toml(body.matcher, body.actions));
  std::string text = doc.to_string();
  // The editor writes no header for a table that holds no key of its own; the user edits
  // under that header, and reading refuses a text without it.
  if (text.rfind("[group]", 0) != 0 && text.find("\n[group]") == std::string::npos) text = "[group]\n" + text;
  return text;
}

HookGroupBody hook_group_from_toml_text(const std::string& text) {
  TomlDocument doc;
  try {
    doc = TomlDocument::parse(text);
  } catch (const config_files::TomlParseError& e) {
    throw AppError::invalid(std::string("解析 TOML 失败: ") + e.what());
  }
  std::optional<TomlValue> group = doc.get({"group"});
  if (!group || !group->is_table()) throw AppError::invalid("缺少 [group] 表(请勿删除这一行标题)");
  HookGroupBody body;
  if (const TomlValue* m = group->find("matcher"); m && m->as_string()) body.matcher = *m->as_string();
  if (const TomlValue* h = group->find("hooks"); h && h->is_array_of_tables()) {
    for (const auto& table : h->elements()) body.actions.push_back(hook_action_from_toml(table));
  }
  return body;
}

HookRawTextCodec codex_raw_text_codec() {
  HookRawTextCodec c;
  c.to_text = hook_group_to_toml_text;
  c.from_text = hook_group_from_toml_text;
  return c;
}

}  // namespace tw::hooks
