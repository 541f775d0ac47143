// The six schedule commands. They only change the store; the loop acts on it at its
// next tick.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "features/scheduler/scheduler.h"

namespace tw::scheduler {

namespace {

namespace asio = boost::asio;
using dispatch::Reply;
using nlohmann::ordered_json;

// Argument errors in the dispatcher's own words.
dispatch::ArgError arg_error(dispatch::Args& a, std::string_view key, std::string_view what) {
  return dispatch::ArgError("invalid args `" + std::string(key) + "` for command `" + std::string(a.command()) +
                            "`: " + std::string(what));
}

store::ScheduleSpec read_spec(dispatch::Args& a) {
  auto v = a.value("spec");
  try {
    return store::read_schedule_spec(v);
  } catch (const std::exception& e) {
    throw arg_error(a, "spec", e.what());
  }
}

std::vector<session::MessagePart> read_parts(dispatch::Args& a) {
  auto v = a.value("parts");
  try {
    return session::deserialize_message_parts(v);
  } catch (const std::exception& e) {
    throw arg_error(a, "parts", e.what());
  }
}

std::vector<session::DisplaySegment> read_segments(dispatch::Args& a) {
  auto v = a.value("displaySegments");
  try {
    return session::deserialize_display_segments(v);
  } catch (const std::exception& e) {
    throw arg_error(a, "displaySegments", e.what());
  }
}

struct Create {
  int64_t task_id;
  store::ScheduleSpec spec;
  std::string label;
  std::vector<session::MessagePart> parts;
  std::vector<session::DisplaySegment> segments;
};

ordered_json create_schedule(dispatch::App& app, state::AppState& st, const Create& in) {
  const int64_t now = system_now_ms();
  if (auto* c = std::get_if<store::spec::Cron>(&in.spec)) {
    if (auto error = validate_cron(c->expr)) throw AppError::invalid(*error);
  }
  if (auto problem = duration_problem(in.spec, now)) throw AppError::invalid(*problem);
  auto next = compute_next_fire(in.spec, now);
  if (!next) throw AppError::invalid(std::string(kTimePassed));
  const std::string parts = session::serialize_message_parts(in.parts);
  const std::string segments = session::serialize_display_segments(in.segments);
  store::TaskSchedule row;
  {
    auto c = st.db->lock();
    row = store::insert_schedule(*c, in.task_id, in.spec, in.label, *next, now, parts, segments);
  }
  emit_schedule_changed(app.events(), in.task_id);
  return store::task_schedule_to_json(row);
}

// The task of a schedule, read before a change so that the event names it; a failure only
// means no event.
std::optional<int64_t> task_of(state::AppState& st, int64_t id) {
  try {
    auto c = st.db->lock();
    return store::get_schedule(*c, id).task_id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on_async("create_schedule", [](dispatch::Args& a) -> dispatch::AsyncBody {
    Create in{a.integer("taskId"), read_spec(a), a.text("label"), read_parts(a), read_segments(a)};
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, in = std::move(in)]() -> asio::awaitable<Reply> { co_return Reply(create_schedule(*app, *st, in)); };
  });
  d.on_async("preview_schedule", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto spec = read_spec(a);
    return [spec]() -> asio::awaitable<Reply> {
      co_return Reply(preview_to_json(build_schedule_preview(spec, system_now_ms())));
    };
  });
  d.on_async("set_schedule_enabled", [](dispatch::Args& a) -> dispatch::AsyncBody {
    const int64_t id = a.integer("id");
    const bool enabled = a.flag("enabled");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, id, enabled]() -> asio::awaitable<Reply> {
      auto task = task_of(*st, id);
      {
        auto c = st->db->lock();
        store::set_schedule_enabled(*c, id, enabled);
      }
      if (task) emit_schedule_changed(app->events(), *task);
      co_return Reply(nullptr);
    };
  });
  d.on_async("delete_schedule", [](dispatch::Args& a) -> dispatch::AsyncBody {
    const int64_t id = a.integer("id");
    auto st = a.state_ptr<state::AppState>("state");
    dispatch::App* app = &a.app();
    return [app, st, id]() -> asio::awaitable<Reply> {
      auto task = task_of(*st, id);
      {
        auto c = st->db->lock();
        store::delete_schedule(*c, id);
      }
      if (task) emit_schedule_changed(app->events(), *task);
      co_return Reply(nullptr);
    };
  });
  d.on_async("list_all_schedules", [](dispatch::Args& a) -> dispatch::AsyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    return [st]() -> asio::awaitable<Reply> {
      auto c = st->db->lock();
      co_return Reply(store::task_schedules_to_json(store::list_all_schedules(*c)));
    };
  });
  d.on_async("list_task_schedules", [](dispatch::Args& a) -> dispatch::AsyncBody {
    const int64_t task_id = a.integer("taskId");
    auto st = a.state_ptr<state::AppState>("state");
    return [st, task_id]() -> asio::awaitable<Reply> {
      auto c = st->db->lock();
      co_return Reply(store::task_schedules_to_json(store::list_task_schedules(*c, task_id)));
    };
  });
}

}  // namespace tw::scheduler
