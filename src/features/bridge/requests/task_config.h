// A task's configuration as a device sees and changes it: one flat camel-case object
// mapped onto the task columns and the new-task default. Every function runs on the
// caller's locked connection and touches nothing but the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/driver/task_settings.h"
#include "store/connection.h"
#include "store/tasks.h"

namespace tw::bridge {

using Json = nlohmann::json;

// The families whose settings a device sees, in family order (their own keys).
using DeviceFamilies = std::vector<const driver::FamilySettings*>;

// {"newTaskDefault": the 26 device keys of the stored default, "providers": every model
// provider in its device form}. Never fails: unreadable parts read as empty or default.
Json bridge_config_to_phone(store::Conn& c, const DeviceFamilies& families);

// Applies the device's patch group by group and answers the reloaded task. The whole
// patch is one transaction: the first failing setter rolls every earlier group back and
// is rethrown, so a refused patch leaves the task as it was.
store::Task bridge_config_from_phone(store::Conn& c, int64_t task_id, const Json& patch,
                                     const DeviceFamilies& families);

// A task for a device's first message: the stored default (or the built-in one when it
// cannot be read) with every readable override of the 32 device keys laid over it.
store::Task bridge_new_task_config(store::Conn& c, int64_t workspace_id, std::string_view title,
                                   const std::optional<Json>& overrides, const DeviceFamilies& families);

}  // namespace tw::bridge
