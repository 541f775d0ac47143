#include "drivers/agent_io/turn.h"

#include "drivers/agent_io/final_status.h"

#include <boost/asio/any_io_executor.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "store/tasks.h"

namespace tw::agent_io {

using store::TaskStatus;

std::optional<TaskStatus> status_to_restore(TaskStatus before, RunningBefore rule) {
  if (before != TaskStatus::kRunning) return before;
  if (rule == RunningBefore::kTurnOwnsIt) return std::nullopt;
  return TaskStatus::kIdle;
}

void restore_running(const store::StoreHandle& store, EventSink& events, int64_t task_id, TaskStatus back,
                     bool tell_window, std::string_view tag) {
  try {
    auto c = store.lock();
    if (store::get_task(*c, task_id).status != TaskStatus::kRunning) return;
    store::set_task_status(*c, task_id, back);
  } catch (const std::exception& e) {
    log_line(tag, "task " + std::to_string(task_id) + ": status not restored: " + e.what());
    return;
  }
  if (tell_window) state::emit_task_status(events, task_id, back);
}

void fail_shown_send(const store::StoreHandle& store, EventSink& events, int64_t task_id,
                     const std::function<void()>& show_end, const boost::asio::any_io_executor& ex) {
  std::optional<std::string> refused;
  try {
    auto c = store.lock();
    store::set_task_status(*c, task_id, TaskStatus::kError);
  } catch (const AppError& e) {
    refused = e.text();
  }
  show_end();
  settle_final_status(
      ex, store, [&events](int64_t t, TaskStatus s) { state::emit_task_status(events, t, s); }, task_id,
      TaskStatus::kError, refused, "[send]", nullptr);
}

void fail_shown_send(const store::StoreHandle& store, EventSink& events, int64_t task_id,
                     const std::function<void()>& show_end) {
  fail_shown_send(store, events, task_id, show_end, boost::asio::any_io_executor{});
}

RunningMark::RunningMark(store::StoreHandle store, EventSink& events, int64_t task_id, RunningBefore rule,
                         std::string tag, RestoreNotice notice)
    : store_(std::move(store)), events_(events), task_id_(task_id), rule_(rule), tag_(std::move(tag)), notice_(notice) {}

RunningMark::~RunningMark() {
  if (!marked_ || handed_over_) return;
  auto back = status_to_restore(before_, rule_);
  if (!back) return;
  restore_running(store_, events_, task_id_, *back, shown_ || notice_ == RestoreNotice::kAlways, tag_);
}

void RunningMark::mark(store::Conn& c, TaskStatus before) {
  store::set_task_status(c, task_id_, TaskStatus::kRunning);
  before_ = before;
  marked_ = true;
}

void RunningMark::mark() {
  auto c = store_.lock();
  mark(*c, store::get_task(*c, task_id_).status);
}

void RunningMark::show() {
  state::emit_task_status(events_, task_id_, TaskStatus::kRunning);
  shown_ = true;
}

}  // namespace tw::agent_io
