// Live event mapping: one server request payload -> ordered (task id, action) pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/dsh/questions.h"
#include "drivers/dsh/routes.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::dsh {

using Json = nlohmann::json;
using session::DisplayEvent;

namespace act {
struct Emit { DisplayEvent event; };
// `cancelled`: the turn was stopped, and the cards it left open end as interrupted.
struct EndTurn {
  bool cancelled = false;
};
struct MarkTurnFailed {};
struct OpenInteraction { std::string rpc_id; DshPendingInteraction pending; DisplayEvent event; };
struct ResolveInteraction { std::string key; std::optional<std::string> approval_id; };
}  // namespace act

using DshTaskAction = std::variant<act::Emit, act::EndTurn, act::MarkTurnFailed, act::OpenInteraction,
                                   act::ResolveInteraction>;
using DshTaskActions = std::vector<std::pair<int64_t, DshTaskAction>>;

// A JSON picture of an action ({"action": "emit", "event": {...}} ...), for logs and tests.
Json dsh_task_action_to_value(const DshTaskAction& action);

// Never throws: what is not understood, or names a session of no task, gives nothing.
DshTaskActions map_dsh_event(const DshRoutes& routes, std::string_view rpc_id, const Json& payload);

// Pieces shared by the live mapping and the history conversion.
std::string normalize_dsh_tool_name(std::string_view name);
// JSON of the arguments text; {"_raw": text} when it is absent, not a text or not JSON.
Json parse_dsh_tool_input(const Json* arguments);
// Turns the wrapped, line-numbered output of dsh's read tool into "N\tline" lines.
std::string strip_dsh_read_wrapper(std::string_view text);
// Whether a user message came from the user (kinds "user", "user-rpc", or none).
bool is_dsh_user_source(const Json& data);
std::string dsh_context_label(const Json* source);
std::string dsh_context_source(const Json* source);
std::vector<session::ContextItem> dsh_context_items(const Json* source);
// The `text` of the content's elements of type "text", without separator.
std::string dsh_content_text(const Json* content);
// A live tool result's text: top-level text parts and the text of tool-result parts.
std::string dsh_tool_result_text(const Json* message);

}  // namespace tw::dsh
