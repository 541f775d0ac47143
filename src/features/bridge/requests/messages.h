// What the workbench tells a device: compact JSON objects tagged by "m" (reply, event,
// task_opened, task_updated), with every key, nested records included, in ascending byte
// order. Pure builders: they keep nothing and send nothing.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/palette/palette.h"
#include "dispatch/state.h"
#include "drivers/driver/task_settings.h"
#include "store/providers.h"
#include "store/tasks.h"

namespace tw::bridge {

using Json = nlohmann::json;

// The error text of a failed request.
struct ReplyError {
  std::string text;
};

// {"data"|"error", "m":"reply", "ok", "requestId"}.
std::string bridge_reply_message(const std::string& request_id, const std::variant<Json, ReplyError>& result);
// {"event", "m":"event", "taskId"}; `event` is the display event's window JSON.
std::string bridge_event_message(int64_t task_id, const Json& event);
std::string bridge_task_opened_message(const std::string& client_ref, const Json& task_summary);
std::string bridge_task_updated_message(const Json& task_summary);
// An event message whose event is {"kind":"bg_task_changed", ...}; the task id comes
// from the change. Absent optional fields are left out.
std::string bridge_bg_task_changed_message(const state::BgTaskEvent& change);

// The 33 keys of the task as a device sees it; empty optional columns are null.
Json task_summary_from_task(const store::Task& t, const std::vector<const driver::FamilySettings*>& families);

// The records other replies list. A live background task: its seven keys (port only when
// known), no kind, summary, output file or name. A slash command: name, description,
// source, and kind and argHint when it has them. A provider: what a device may know of
// it (never its key or its URLs).
Json bg_task_to_device(const state::BgTaskEvent& task);
Json palette_entry_to_device(const palette::PaletteEntry& entry);
std::string_view provider_kind_value(store::ModelProviderKind kind);
Json provider_to_device(const store::ModelProvider& provider);

}  // namespace tw::bridge
