// The raw text of a Codex hook group body: a TOML document with one [group] table, written
// and read by the same routines as the hook tables of config.toml.
#pragma once

#include <string>

#include "agent_config/hooks/group_body.h"

namespace tw::hooks {

// [group] with `matcher` when set, then one [[group.hooks]] section per action.
std::string hook_group_to_toml_text(const HookGroupBody& body);
// Invalid "解析 TOML 失败: {}" for text that is not TOML; Invalid
// "缺少 [group] 表(请勿删除这一行标题)" when `group` is missing or not a [group] section.
// Values of the wrong kind are dropped, never refused.
HookGroupBody hook_group_from_toml_text(const std::string& text);
HookRawTextCodec codex_raw_text_codec();

}  // namespace tw::hooks
