#include "drivers/agent_io/final_status.h"

#include <algorithm>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "store/tasks.h"

namespace tw::agent_io {

namespace asio = boost::asio;
using store::TaskStatus;

namespace {

// A status waits at most this long after the store takes writes again: the task reads
// running until then, which holds its schedules back.
constexpr std::chrono::milliseconds kLongestWait{10000};

// One wait of the retry; the kept statuses are the connection's, so whichever caller armed
// it writes them all.
void retry_after(asio::any_io_executor ex, store::StoreHandle store, StatusEmitter emit_status,
                 std::chrono::milliseconds delay) {
  auto timer = std::make_shared<asio::steady_timer>(ex, delay);
  timer->async_wait([timer, ex, store = std::move(store), emit_status = std::move(emit_status),
                     delay](const boost::system::error_code& ec) mutable {
    if (ec) return;  // the runtime is going down
    store::UnsavedStatusesStored stored;
    {
      auto c = store.lock();
      stored = store::store_unsaved_statuses(*c);
    }
    for (const auto& [task, status] : stored.written) {
      log_line("[store]", "task " + std::to_string(task) + ": final status " + std::string(store::to_wire(status)) +
                              " stored after an earlier refusal");
      if (emit_status) emit_status(task, status);
    }
    if (stored.again) retry_after(ex, std::move(store), std::move(emit_status), std::min(delay * 2, kLongestWait));
  });
}

}  // namespace

std::optional<std::string> write_final_status(const store::StoreHandle& store, int64_t task_id, TaskStatus status,
                                              const std::function<void(store::Conn&)>& also) {
  try {
    auto c = store.lock();
    store::in_transaction(*c, [&] {
      store::set_task_status(*c, task_id, status);
      store::touch_task_activity(*c, task_id);
      if (also) also(*c);
    });
  } catch (const AppError& e) {
    return e.text();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::string unsaved_status_note(std::string_view reason) {
  return "本轮结束的状态未能保存（" + std::string(reason) + "），存储恢复可写后将自动补存。";
}

std::string unkept_reply_note(std::string_view reason) {
  return "本轮回复未能保存（" + std::string(reason) + "），重启后此处显示的回复可能缺失。";
}

void settle_final_status(const asio::any_io_executor& ex, const store::StoreHandle& store,
                         const StatusEmitter& emit_status, int64_t task_id, TaskStatus status,
                         const std::optional<std::string>& refused, std::string_view tag,
                         const std::function<void(const std::string& note)>& note, std::chrono::milliseconds first) {
  if (!refused) {
    if (emit_status) emit_status(task_id, status);
    return;
  }
  log_line(tag, "task " + std::to_string(task_id) + ": final status " + std::string(store::to_wire(status)) +
                    " not stored: " + *refused);
  // Without a runtime (a driver made without the application) nothing can retry it.
  if (ex) {
    bool start = false;
    {
      auto c = store.lock();
      start = store::keep_unsaved_status(*c, task_id, status);
    }
    if (start) retry_after(ex, store, emit_status, first);
  }
  if (note) {
    note(unsaved_status_note(*refused));
    note(unkept_reply_note(*refused));
  }
  if (emit_status) emit_status(task_id, TaskStatus::kError);
}

void store_stopped_status(dispatch::App& app, const store::StoreHandle& store, int64_t task_id) {
  try {
    auto c = store.lock();
    store::set_task_status(*c, task_id, TaskStatus::kIdle);
  } catch (const AppError& e) {
    dispatch::App* a = &app;
    settle_final_status(
        app.io().get_executor(), store, [a](int64_t t, TaskStatus s) { state::emit_task_status(a->events(), t, s); },
        task_id, TaskStatus::kIdle, e.text(), "[stop]", nullptr);
    throw;
  }
}

}  // namespace tw::agent_io
