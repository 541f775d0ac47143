// `task_schedules` and the JSON form of a schedule's rule.
#include "store/schedules.h"

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "store/db.h"

namespace tw::store {

namespace {

using json::Error;
using json::Kind;
using json::Node;

constexpr std::string_view kKinds[] = {"after_duration", "at_datetime", "every_interval", "cron"};
constexpr std::string_view kFields[] = {"seconds", "epochMs", "seconds", "expr"};

ScheduleSpec read_spec(const Node& v) {
  if (v.kind != Kind::kObject) json::fail_invalid_type(v, "internally tagged enum ScheduleSpec");
  // The tag may stand anywhere in the object, so the field is found once it is known.
  std::optional<size_t> variant;
  for (const auto& m : v.members) {
    if (m.key != "kind") continue;
    if (variant) throw Error("duplicate field `kind`", m.colon);
    if (m.value.kind != Kind::kString) json::fail_invalid_type(m.value, "variant identifier");
    for (size_t k = 0; k < std::size(kKinds); ++k) {
      if (kKinds[k] == m.value.str) variant = k;
    }
    if (!variant) throw Error("unknown variant `" + m.value.str + "`, " + json::expected_one_of(kKinds), m.value.end);
  }
  if (!variant) throw Error("missing field `kind`", v.end);
  const std::string_view field = kFields[*variant];
  const Node* value = nullptr;
  for (const auto& m : v.members) {
    if (m.key != field) continue;
    if (value) throw Error("duplicate field `" + m.key + "`", m.colon);
    value = &m.value;
  }
  if (!value) throw Error("missing field `" + std::string(field) + "`", v.end);
  switch (*variant) {
    case 0: return spec::AfterDuration{json::as_i64(*value)};
    case 1: return spec::AtDatetime{json::as_i64(*value)};
    case 2: return spec::EveryInterval{json::as_i64(*value)};
    default: return spec::Cron{json::as_string(*value)};
  }
}

constexpr std::string_view kColumns = "id, task_id, spec, label, enabled, next_fire_at, created_at, last_fired_at";

std::string select(std::string_view tail) {
  return "SELECT " + std::string(kColumns) + " FROM task_schedules " + std::string(tail);
}

// A spec text that cannot be read keeps the row usable as a zero-second one-shot, which
// the next firing then removes.
TaskSchedule schedule_from_row(const Stmt& st) {
  for (int col : {0, 1, 4, 5, 6}) {
    if (st.type(col) != SQLITE_INTEGER) throw AppError::io("invalid column type at index " + std::to_string(col));
  }
  if (st.type(2) != SQLITE_TEXT || st.type(3) != SQLITE_TEXT) throw AppError::io("invalid column type");
  if (!st.is_null(7) && st.type(7) != SQLITE_INTEGER) throw AppError::io("invalid column type at index 7");
  TaskSchedule s;
  s.id = st.int64(0);
  s.task_id = st.int64(1);
  try {
    s.spec = read_schedule_spec_text(st.view(2));
  } catch (const std::exception&) {
    s.spec = spec::AfterDuration{0};
  }
  s.label = st.text(3);
  s.enabled = st.int64(4) != 0;
  s.next_fire_at = st.int64(5);
  s.created_at = st.int64(6);
  s.last_fired_at = st.opt_int64(7);
  return s;
}

std::vector<TaskSchedule> list(Conn& c, const std::string& sql, std::optional<int64_t> param = std::nullopt) {
  Stmt st(c, sql);
  if (param) st.bind(1, *param);
  std::vector<TaskSchedule> out;
  while (st.step()) out.push_back(schedule_from_row(st));
  return out;
}

}  // namespace

std::string_view schedule_kind(const ScheduleSpec& s) { return kKinds[s.index()]; }

nlohmann::ordered_json schedule_spec_to_value(const ScheduleSpec& s) {
  nlohmann::ordered_json j;
  j["kind"] = schedule_kind(s);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, spec::AtDatetime>) j["epochMs"] = v.epoch_ms;
        else if constexpr (std::is_same_v<T, spec::Cron>) j["expr"] = v.expr;
        else j["seconds"] = v.seconds;
      },
      s);
  return j;
}

std::string schedule_spec_to_json(const ScheduleSpec& s) { return schedule_spec_to_value(s).dump(); }

ScheduleSpec read_schedule_spec(const nlohmann::json& value) { return read_spec(json::from_value(value)); }

ScheduleSpec read_schedule_spec_text(std::string_view text) { return json::read_text(text, read_spec); }

nlohmann::ordered_json task_schedule_to_json(const TaskSchedule& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["taskId"] = s.task_id;
  j["spec"] = schedule_spec_to_value(s.spec);
  j["label"] = s.label;
  j["enabled"] = s.enabled;
  j["nextFireAt"] = s.next_fire_at;
  j["createdAt"] = s.created_at;
  j["lastFiredAt"] = s.last_fired_at ? nlohmann::ordered_json(*s.last_fired_at) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json task_schedules_to_json(const std::vector<TaskSchedule>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : list) out.push_back(task_schedule_to_json(s));
  return out;
}

TaskSchedule insert_schedule(Conn& c, int64_t task_id, const ScheduleSpec& spec, std::string_view label,
                             int64_t next_fire_at, int64_t created_at, std::string_view parts_json,
                             std::string_view segments_json) {
  const std::string spec_json = schedule_spec_to_json(spec);
  Stmt(c,
       "INSERT INTO task_schedules (task_id, kind, spec, label, enabled, next_fire_at, created_at, last_fired_at, "
       "payload_parts, payload_segments) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, NULL, ?7, ?8)")
      .bind(1, task_id)
      .bind(2, schedule_kind(spec))
      .bind(3, spec_json)
      .bind(4, label)
      .bind(5, next_fire_at)
      .bind(6, created_at)
      .bind(7, parts_json)
      .bind(8, segments_json)
      .run();
  return get_schedule(c, sqlite3_last_insert_rowid(c.db()));
}

TaskSchedule get_schedule(Conn& c, int64_t id) {
  try {
    Stmt st(c, select("WHERE id = ?1"));
    st.bind(1, id);
    if (st.step()) return schedule_from_row(st);
  } catch (const std::exception&) {
    // Every failure, a database error among them, answers as the schedule not found (below).
  }
  throw AppError::not_found("schedule " + std::to_string(id));
}

void delete_schedule(Conn& c, int64_t id) { Stmt(c, "DELETE FROM task_schedules WHERE id = ?1").bind(1, id).run(); }

SchedulePayloadText load_schedule_payload_text(Conn& c, int64_t id) {
  try {
    Stmt st(c, "SELECT payload_parts, payload_segments FROM task_schedules WHERE id = ?1");
    st.bind(1, id);
    if (st.step() && st.type(0) == SQLITE_TEXT && st.type(1) == SQLITE_TEXT) return {st.text(0), st.text(1)};
  } catch (const std::exception&) {
    // Every failure, a database error among them, answers as the schedule not found (below).
  }
  throw AppError::not_found("schedule " + std::to_string(id));
}

std::vector<TaskSchedule> list_all_schedules(Conn& c) { return list(c, select("ORDER BY next_fire_at ASC")); }

std::vector<TaskSchedule> list_enabled_schedules(Conn& c) {
  return list(c, select("WHERE enabled = 1 ORDER BY next_fire_at ASC"));
}

std::vector<TaskSchedule> list_task_schedules(Conn& c, int64_t task_id) {
  return list(c, select("WHERE task_id = ?1 ORDER BY created_at ASC"), task_id);
}

void set_schedule_enabled(Conn& c, int64_t id, bool enabled) {
  Stmt(c, "UPDATE task_schedules SET enabled = ?2 WHERE id = ?1").bind(1, id).bind(2, int64_t{enabled ? 1 : 0}).run();
}

void set_schedule_next_fire(Conn& c, int64_t id, int64_t next_fire_at) {
  Stmt(c, "UPDATE task_schedules SET next_fire_at = ?2 WHERE id = ?1").bind(1, id).bind(2, next_fire_at).run();
}

void mark_schedule_fired(Conn& c, int64_t id, int64_t next_fire_at, int64_t last_fired_at, bool enabled) {
  Stmt(c, "UPDATE task_schedules SET next_fire_at = ?2, last_fired_at = ?3, enabled = ?4 WHERE id = ?1")
      .bind(1, id)
      .bind(2, next_fire_at)
      .bind(3, last_fired_at)
      .bind(4, int64_t{enabled ? 1 : 0})
      .run();
}

}  // namespace tw::store
