// The part of a hook group the raw-text editor works on, its JSON forms, and the two
// commands that turn it into a family's raw text and back.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_config/hooks/hooks.h"

namespace tw::hooks {

struct HookGroupBody {
  std::optional<std::string> matcher;
  std::vector<HookAction> actions;
  bool operator==(const HookGroupBody&) const = default;
};
// {matcher (when set), actions}.
OrderedJson hook_group_body_to_json(const HookGroupBody& body);
// As a group input without the event: "missing field `actions`"; a null matcher is none.
HookGroupBody hook_group_body_from_json(const Json& value);

// One family's raw text of a group body: TOML for Codex, the settings entry as JSON for
// the others. Both run on the blocking pool.
struct HookRawTextCodec {
  std::function<std::string(const HookGroupBody& body)> to_text;
  std::function<HookGroupBody(const std::string& text)> from_text;
};
using HookRawTextCodecs = std::map<store::CliKind, HookRawTextCodec>;

// hook_group_body_to_raw_text and hook_group_body_from_raw_text. A family without a codec
// is refused with "钩子设置本期不支持 {family}".
void register_raw_text_commands(dispatch::Dispatcher& d, std::shared_ptr<const HookRawTextCodecs> codecs);

}  // namespace tw::hooks
