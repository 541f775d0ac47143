// Session ids (application setting "dsh_session_ids_v1": task id -> session id) and history.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/connection.h"

namespace tw::dsh {

using Json = nlohmann::json;
using session::HistoryEntry;

inline constexpr std::string_view kDshSessionIdsKey = "dsh_session_ids_v1";

// A missing or unreadable value reads as the empty map; only a failing store throws.
std::map<int64_t, std::string> load_dsh_session_map(store::Conn& c);
void save_dsh_session_map(store::Conn& c, const std::map<int64_t, std::string>& map);
std::optional<std::string> load_dsh_session_id(store::Conn& c, int64_t task_id);
// Read, change and write under the caller's one lock; a failing read writes nothing.
void save_dsh_session_id(store::Conn& c, int64_t task_id, const std::string& session_id);
// The task's entry goes; the next send creates a new session.
void forget_dsh_session_id(store::Conn& c, int64_t task_id);
// The map's value text, and its reading (non-numeric keys and non-text values are skipped).
std::string dsh_session_map_text(const std::map<int64_t, std::string>& map);
std::map<int64_t, std::string> parse_dsh_session_map(std::string_view text);

// Session history elements ({seq, event}) -> history entries. Never throws. A call left
// without its result reads as the stop that cut it ended its card live where its turn ended
// cancelled, and, unless `last_turn_may_run`, where the session's last turn never ended (the
// task's own session with no turn running: the server went down under it).
std::vector<HistoryEntry> dsh_history_events(const Json& elements, bool last_turn_may_run = true);

// A sub-agent's history rewritten to sit under the tool call `parent_tool_use_id`: its
// first user message (the prompt) dropped, later ones shown as injected prompts.
std::vector<HistoryEntry> rewrite_dsh_child_history(std::vector<HistoryEntry> child,
                                                    const std::string& parent_tool_use_id);
// The tool_use_id of every "subagent" / "subagent_fork" call, in conversation order.
std::vector<std::string> dsh_subagent_call_ids(const std::vector<HistoryEntry>& entries);

}  // namespace tw::dsh
