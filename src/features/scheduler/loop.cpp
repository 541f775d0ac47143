// The one background loop of schedules (and, later, of the board): the start step, then a
// tick at once and one every period, measured from the end of the previous tick.
#include <atomic>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dispatch/app.h"
#include "features/scheduler/scheduler.h"
#include "tasks/send/send.h"

namespace tw::scheduler {

namespace asio = boost::asio;

int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

std::function<bool(int64_t)> tui_guard(dispatch::App& app) {
  auto hooks = app.try_state<send::SendHooks>();
  if (!hooks || !hooks->tui_holds_task) return {};
  return hooks->tui_holds_task;
}

std::optional<SchedulePayload> try_load_schedule_payload(store::StoreHandle& db, int64_t id) {
  try {
    auto c = db.lock();
    return load_schedule_payload(*c, id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Marks a loop as started in this App, so that set-up running twice starts one.
struct LoopStarted {
  std::atomic<bool> started{false};
};

}  // namespace

void scheduler_pass(dispatch::App& app, state::AppState& st, int64_t now) {
  std::vector<store::TaskSchedule> moved;
  try {
    auto c = st.db->lock();
    moved = replan_after_clock_back(*c, now);
  } catch (const std::exception& e) {
    log_line("[scheduler]", std::string("schedules not planned again after the clock went back: ") + e.what());
  }
  for (const auto& s : moved) {
    log_line("[scheduler]", "schedule " + std::to_string(s.id) + " planned again from now: the clock went back");
    emit_schedule_changed(app.events(), s.task_id);
  }
  std::vector<store::TaskSchedule> due;
  try {
    auto c = st.db->lock();
    due = due_schedules(*c, now, tui_guard(app));
  } catch (const std::exception& e) {
    log_line("[scheduler]", std::string("due schedules unreadable, none fired this pass: ") + e.what());
  }
  for (const auto& s : due) {
    auto payload = try_load_schedule_payload(*st.db, s.id);
    if (!payload) {
      log_line("[scheduler]", "schedule " + std::to_string(s.id) + " (task " + std::to_string(s.task_id) +
                                  ") fired but payload load failed; message dropped");
      continue;
    }
    try {
      auto c = st.db->lock();
      reschedule_after_fire(*c, s, now);
    } catch (const std::exception& e) {
      // Fired without its next time on disk, it would fire again at every pass; it fires
      // once the store takes that time.
      log_line("[scheduler]", "schedule " + std::to_string(s.id) + " not fired, its next time not stored: " + e.what());
      continue;
    }
    nlohmann::ordered_json fired;
    fired["taskId"] = s.task_id;
    fired["displaySegments"] = nlohmann::ordered_json::parse(session::serialize_display_segments(payload->segments));
    app.events().emit_ordered("schedule/fired", fired);
    emit_schedule_changed(app.events(), s.task_id);
    asio::co_spawn(app.io(), fire_schedule(app, s.task_id, std::move(payload->parts), std::move(payload->segments)),
                   asio::detached);
  }
}

asio::awaitable<void> scheduler_board_loop(dispatch::App& app, LoopOptions options) {
  if (auto st = app.try_state<state::AppState>()) {
    try {
      auto c = st->db->lock();
      catch_up_schedules(*c, options.now());
    } catch (const std::exception& e) {
      log_line("[scheduler]",
               std::string("start-up catch-up failed, schedules missed while closed may fire now: ") + e.what());
    }
    if (options.at_start) {
      try {
        auto c = st->db->lock();
        options.at_start(*c);
      } catch (const std::exception& e) {
        log_line("[scheduler]", std::string("start-up recovery of the board failed: ") + e.what());
      }
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    if (auto st = app.try_state<state::AppState>()) {
      scheduler_pass(app, *st, options.now());
      if (options.after_schedules) {
        try {
          co_await options.after_schedules(app);
        } catch (const std::exception& e) {
          log_line("[scheduler]", std::string("board pass failed: ") + e.what());
        }
      }
    }
    timer.expires_after(options.period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
  }
}

void start_loop(dispatch::App& app, LoopOptions options) {
  app.manage(std::make_shared<LoopStarted>());
  if (app.try_state<LoopStarted>()->started.exchange(true)) return;
  asio::co_spawn(app.io(), scheduler_board_loop(app, std::move(options)), asio::detached);
}

}  // namespace tw::scheduler
