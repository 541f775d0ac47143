// Kimi Code's background tasks (their status files and the background turns of a
// session's wire log) and Kimi Code's own log, as the background-task tracker and the ACP
// driver read them. Included through kimi.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session/display_event.h"

namespace tw::kimi {

// ---------------------------------------------------------------------------------------
// Background tasks

// One status file: its status (non-empty text) and exit code, none when it is not that.
struct KimiTaskStatus {
  std::string status;
  std::optional<int64_t> exit_code;
  bool operator==(const KimiTaskStatus&) const = default;
};
std::optional<KimiTaskStatus> parse_kimi_task_status(std::string_view text);
// "completed" / "failed" once finished; none while running (or unreadable).
std::optional<std::string> kimi_task_final_status(const KimiTaskStatus& s);
// A background-task id becomes a file name: only a plain name may.
bool is_plain_task_id(std::string_view id);

struct KimiBgWireState {
  std::string pending_line;
  bool in_background_turn = false;
  bool in_tool_step = false;
};
namespace bgwire {
struct TurnBegin {};
struct Event { session::DisplayEvent event; };
struct TurnEnd {};
struct TurnClosed {};
}  // namespace bgwire
using KimiBgWireItem = std::variant<bgwire::TurnBegin, bgwire::Event, bgwire::TurnEnd, bgwire::TurnClosed>;
// The background turns in new wire lines; an unfinished last line waits for the next call.
std::vector<KimiBgWireItem> parse_kimi_bg_wire_lines(KimiBgWireState& state, std::string_view text);

// ---------------------------------------------------------------------------------------
// Kimi Code's own log

// The latest " ERROR " line of the log's last 64 KiB and its "Error:" detail. The log's
// wall-clock time is read in the local zone and compared with `since` (UTC).
std::optional<std::string> kimi_log_last_error(std::string_view log,
                                               std::optional<std::chrono::system_clock::time_point> since);
std::optional<std::string> kimi_log_error_since(std::optional<std::chrono::system_clock::time_point> since);

}  // namespace tw::kimi
