// `task_schedules`: a schedule's rule (ScheduleSpec) with its strict JSON readers and
// writer, the row as the window sees it (TaskSchedule), and the statements on the table.
// The message a schedule sends travels beside the row as JSON text; the store never reads
// inside it. Records are returned by value, owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/connection.h"

namespace tw::store {

// The rule of a schedule, tagged by "kind"; the variants in this order.
namespace spec {
struct AfterDuration {
  int64_t seconds = 0;
};
struct AtDatetime {
  int64_t epoch_ms = 0;
};
struct EveryInterval {
  int64_t seconds = 0;
};
struct Cron {
  std::string expr;
};
}  // namespace spec
using ScheduleSpec = std::variant<spec::AfterDuration, spec::AtDatetime, spec::EveryInterval, spec::Cron>;

// "after_duration", "at_datetime", "every_interval", "cron".
std::string_view schedule_kind(const ScheduleSpec& s);
// {"kind":…,"<field>":…} compactly, "kind" first.
std::string schedule_spec_to_json(const ScheduleSpec& s);
nlohmann::ordered_json schedule_spec_to_value(const ScheduleSpec& s);
// Strict readers (extra keys ignored; a repeated field, a missing one, an unknown kind or
// a number that is not a 64-bit integer refused). Throw json::Error with the serde-style
// text; the text reader's message carries " at line L column C".
ScheduleSpec read_schedule_spec(const nlohmann::json& value);
ScheduleSpec read_schedule_spec_text(std::string_view text);

struct TaskSchedule {
  int64_t id = 0;
  int64_t task_id = 0;
  ScheduleSpec spec;
  std::string label;
  bool enabled = true;
  int64_t next_fire_at = 0;  // ms since the epoch, as every instant here
  int64_t created_at = 0;
  std::optional<int64_t> last_fired_at;
};

// {id, taskId, spec, label, enabled, nextFireAt, createdAt, lastFiredAt}, in this order.
nlohmann::ordered_json task_schedule_to_json(const TaskSchedule& s);
nlohmann::ordered_json task_schedules_to_json(const std::vector<TaskSchedule>& list);

// The message of a schedule as stored: JSON arrays of MessagePart and DisplaySegment.
struct SchedulePayloadText {
  std::string parts;
  std::string segments;
};

TaskSchedule insert_schedule(Conn& c, int64_t task_id, const ScheduleSpec& spec, std::string_view label,
                             int64_t next_fire_at, int64_t created_at, std::string_view parts_json,
                             std::string_view segments_json);
// Any failure, a missing row included: NotFound "schedule {id}".
TaskSchedule get_schedule(Conn& c, int64_t id);
void delete_schedule(Conn& c, int64_t id);
// NotFound "schedule {id}" when the row cannot be read; the texts are not checked here.
SchedulePayloadText load_schedule_payload_text(Conn& c, int64_t id);
std::vector<TaskSchedule> list_all_schedules(Conn& c);      // by next fire time
std::vector<TaskSchedule> list_enabled_schedules(Conn& c);  // enabled only, by next fire time
std::vector<TaskSchedule> list_task_schedules(Conn& c, int64_t task_id);  // by creation
void set_schedule_enabled(Conn& c, int64_t id, bool enabled);
void set_schedule_next_fire(Conn& c, int64_t id, int64_t next_fire_at);
void mark_schedule_fired(Conn& c, int64_t id, int64_t next_fire_at, int64_t last_fired_at, bool enabled);

}  // namespace tw::store
