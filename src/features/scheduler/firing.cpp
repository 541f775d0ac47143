// Firing schedules: missed firings skipped at start, the due rows of a tick, moving a
// fired row on, and the send of its message on a task of its own.
#include <nlohmann/json.hpp>

#include "features/scheduler/scheduler.h"
#include "store/tasks.h"
#include "tasks/send/send.h"

namespace tw::scheduler {

namespace {

bool one_shot(const store::ScheduleSpec& spec) {
  return std::holds_alternative<store::spec::AfterDuration>(spec) || std::holds_alternative<store::spec::AtDatetime>(spec);
}

}  // namespace

void catch_up_schedules(store::Conn& c, int64_t now, const date::time_zone* zone) {
  for (const auto& s : store::list_enabled_schedules(c)) {
    if (s.next_fire_at > now) continue;
    if (one_shot(s.spec)) {
      store::delete_schedule(c, s.id);
      continue;
    }
    // The interval and cron rules give no time only for a rule that cannot go on (no
    // further match, a duration out of range): such a row is switched off, not fired.
    if (auto next = compute_next_fire(s.spec, now, zone)) store::set_schedule_next_fire(c, s.id, *next);
    else store::set_schedule_enabled(c, s.id, false);
  }
}

std::vector<store::TaskSchedule> due_schedules(store::Conn& c, int64_t now, const std::function<bool(int64_t)>& held) {
  std::vector<store::TaskSchedule> out;
  for (auto& s : store::list_enabled_schedules(c)) {
    if (s.next_fire_at > now) continue;
    bool busy = false;
    try {
      busy = store::get_task(c, s.task_id).status == store::TaskStatus::kRunning;
    } catch (const std::exception&) {
      // A task that cannot be loaded holds nothing back; the send then reports it.
    }
    // The terminal mode holds its task as a turn does: the message waits for it, since the
    // send would refuse it (and a one-shot row would be gone with its message).
    if (!busy && held && held(s.task_id)) busy = true;
    if (!busy) out.push_back(std::move(s));
  }
  return out;
}

void reschedule_after_fire(store::Conn& c, const store::TaskSchedule& s, int64_t now, const date::time_zone* zone) {
  if (one_shot(s.spec)) {
    store::delete_schedule(c, s.id);
    return;
  }
  int64_t next = compute_next_fire(s.spec, now, zone).value_or(s.next_fire_at);
  store::mark_schedule_fired(c, s.id, next, now, true);
}

std::vector<store::TaskSchedule> replan_after_clock_back(store::Conn& c, int64_t now, const date::time_zone* zone) {
  std::vector<store::TaskSchedule> moved;
  for (auto& s : store::list_enabled_schedules(c)) {
    if (s.next_fire_at <= now || one_shot(s.spec)) continue;
    // A time planned from an earlier tick is never later than the one the rule gives from
    // now, unless the clock went back since: the row would stay silent for as long as it
    // went back.
    auto next = compute_next_fire(s.spec, now, zone);
    if (!next || *next >= s.next_fire_at) continue;
    store::set_schedule_next_fire(c, s.id, *next);
    s.next_fire_at = *next;
    moved.push_back(std::move(s));
  }
  return moved;
}

SchedulePayload load_schedule_payload(store::Conn& c, int64_t id) {
  auto text = store::load_schedule_payload_text(c, id);
  SchedulePayload p;
  try {
    p.parts = session::deserialize_message_parts_text(text.parts);
    p.segments = session::deserialize_display_segments_text(text.segments);
  } catch (const std::exception& e) {
    throw AppError::io(e.what());
  }
  return p;
}

boost::asio::awaitable<void> fire_schedule(dispatch::App& app, int64_t task_id, std::vector<session::MessagePart> parts,
                                           std::vector<session::DisplaySegment> segments) {
  auto st = app.try_state<state::AppState>();
  if (!st) co_return;
  try {
    co_await send::send_message_inner(app, *st, task_id, parts, segments, std::nullopt);
  } catch (const std::exception& e) {
    log_line("[scheduler]", "fire task " + std::to_string(task_id) + " failed: " + e.what());
  }
}

void emit_schedule_changed(EventSink& events, int64_t task_id) {
  try {
    events.emit("schedule/changed", nlohmann::json{{"taskId", task_id}});
  } catch (const std::exception& e) {
    log_line("[scheduler]", std::string("schedule/changed not sent: ") + e.what());
  }
}

}  // namespace tw::scheduler
