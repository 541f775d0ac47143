// A task's configuration as a device sees and changes it: one flat camel-case object
// mapped onto the task columns and the new-task default. Every function runs on the
// caller's locked connection and touches nothing but the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/store.h"

namespace tw::bridge {

using Json = nlohmann::json;

// The key's text when it is a string; none when present with any other value (null
// included); `fallback` when absent (or when `object` is not an object).
std::optional<std::string> read_text_key_or(const Json& object, std::string_view key,
                                            const std::optional<std::string>& fallback);
// None when absent or not one of the enum's wire names (string or one-key object form).
std::optional<store::QoderEffort> read_qoder_effort_key(const Json& object);
std::optional<store::OpencodeEffort> read_opencode_effort_key(const Json& object);
std::optional<store::PermissionMode> read_permission_mode_key(const Json& object, std::string_view key);

// {"newTaskDefault": the 26 device keys of the stored default, "providers": every model
// provider in its device form}. Never fails: unreadable parts read as empty or default.
Json bridge_config_to_phone(store::Conn& c);

// Applies the device's patch group by group and answers the reloaded task. The whole
// patch is one transaction: the first failing setter rolls every earlier group back and
// is rethrown, so a refused patch leaves the task as it was.
store::Task bridge_config_from_phone(store::Conn& c, int64_t task_id, const Json& patch);

// A task for a device's first message: the stored default (or the built-in one when it
// cannot be read) with every readable override of the 32 device keys laid over it.
store::Task bridge_new_task_config(store::Conn& c, int64_t workspace_id, std::string_view title,
                                   const std::optional<Json>& overrides);

}  // namespace tw::bridge
