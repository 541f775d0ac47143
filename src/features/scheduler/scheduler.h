// Schedules: the fire times of a schedule's rule, the preview the window shows while the
// user edits one, the six schedule commands, the firing of due schedules and the one
// background loop that ticks them. Everything returned is the caller's; the loop's state
// lives in the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "dispatch/app.h"
#include "dispatch/dispatcher.h"
#include "dispatch/state.h"
#include "session/files.h"
#include "session/segments.h"
#include "store/schedules.h"

namespace date {
class time_zone;
}

namespace tw::scheduler {

// ---------------------------------------------------------------------------------------
// Fire times. Instants are milliseconds since the epoch; cron expressions match the wall
// clock of `zone` (the machine's local zone when null).

inline constexpr std::string_view kTimePassed = "时间已过去";
// A duration whose milliseconds leave the 64-bit range (or whose fire time would).
inline constexpr std::string_view kDurationOutOfRange = "时长超出范围";

// The next fire time of `spec` seen from `now`; none for a time not later than now, a
// cron expression without a further match, or a duration out of range.
std::optional<int64_t> compute_next_fire(const store::ScheduleSpec& spec, int64_t now,
                                         const date::time_zone* zone = nullptr);
// The first instant strictly after `after` at which `expr` matches.
std::optional<int64_t> next_fire_at(std::string_view expr, int64_t after, const date::time_zone* zone = nullptr);
// The parser's text for a refused expression, none for a valid one.
std::optional<std::string> validate_cron(std::string_view expr);
// kDurationOutOfRange for a duration spec whose fire time cannot be counted from `now`.
std::optional<std::string> duration_problem(const store::ScheduleSpec& spec, int64_t now);

struct SchedulePreview {
  std::optional<int64_t> next_fire_at;
  std::vector<int64_t> upcoming;  // up to three for cron, up to one otherwise
  std::optional<std::string> error;
};
SchedulePreview build_schedule_preview(const store::ScheduleSpec& spec, int64_t now,
                                       const date::time_zone* zone = nullptr);
// {nextFireAt, upcoming, error}, in this order.
nlohmann::ordered_json preview_to_json(const SchedulePreview& p);

// ---------------------------------------------------------------------------------------
// Firing. The loop is the only caller of these; each takes the locked connection.

// At start: every overdue row moves on (repeating) or goes (one-shot) without firing.
void catch_up_schedules(store::Conn& c, int64_t now, const date::time_zone* zone = nullptr);
// Enabled rows due at `now` whose task is neither running nor held by `held` (the
// terminal mode); earliest first. A task that cannot be loaded holds nothing back.
std::vector<store::TaskSchedule> due_schedules(store::Conn& c, int64_t now,
                                               const std::function<bool(int64_t task_id)>& held = {});
void reschedule_after_fire(store::Conn& c, const store::TaskSchedule& s, int64_t now,
                           const date::time_zone* zone = nullptr);
// After the wall clock went back, an interval or cron row planned later than its rule
// gives from `now` is planned again from now; answers the rows moved, with their new time.
std::vector<store::TaskSchedule> replan_after_clock_back(store::Conn& c, int64_t now,
                                                         const date::time_zone* zone = nullptr);

struct SchedulePayload {
  std::vector<session::MessagePart> parts;
  std::vector<session::DisplaySegment> segments;
};
// NotFound "schedule {id}" for a missing row; Io with the reader's text for a damaged one.
SchedulePayload load_schedule_payload(store::Conn& c, int64_t id);

// Sends the message as typed in the window; a failure is one log line and nothing more.
boost::asio::awaitable<void> fire_schedule(dispatch::App& app, int64_t task_id, std::vector<session::MessagePart> parts,
                                           std::vector<session::DisplaySegment> segments);

// ---------------------------------------------------------------------------------------
// The loop

// "schedule/changed" {"taskId"}.
void emit_schedule_changed(EventSink& events, int64_t task_id);

using WallClock = std::function<int64_t()>;  // ms since the epoch
int64_t system_now_ms();

// What the loop runs with; tests shorten the period and move the clock.
struct LoopOptions {
  WallClock now = system_now_ms;
  std::chrono::milliseconds period{15'000};
  // Run once at the start, under the store lock, after the missed firings are skipped.
  std::function<void(store::Conn&)> at_start;
  // A pass the loop runs after the schedules at each tick (the board's).
  std::function<boost::asio::awaitable<void>(dispatch::App&)> after_schedules;
};

// One tick's scheduler pass: fires every due schedule.
void scheduler_pass(dispatch::App& app, state::AppState& st, int64_t now);

// Runs until the io_context stops: the start step (missed firings skipped), then a tick at
// once and one every `period` after the end of the previous.
boost::asio::awaitable<void> scheduler_board_loop(dispatch::App& app, LoopOptions options);

// Registers the six schedule commands.
void register_commands(dispatch::Dispatcher& d);
// Starts the loop once (a second call does nothing).
void start_loop(dispatch::App& app, LoopOptions options = {});

}  // namespace tw::scheduler
