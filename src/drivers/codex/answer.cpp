// The answers to a Codex task's prompts. Codex asks for approvals only: an approval is
// answered while its request id is pending, in the shape its request wants (a command or
// file change is accepted for exactly "allow"; an MCP tool call also for "allow_always",
// then for the session where Codex offers that; anything else declines), and a request no
// longer pending is only closed in the window. Questions would be another family's, so
// their answers are refused.
#include <boost/asio/awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/codex/codex.h"
#include "drivers/driver/replies.h"
#include "store/tasks.h"

namespace tw::codex {

namespace asio = boost::asio;

namespace {

// Through the app's emitter, so every consumer hears it; before there is one, the window
// alone.
void emit_display(dispatch::App& app, int64_t task_id, session::DisplayEvent event) {
  auto emitter = app.try_state<session::TaskEventEmitter>();
  session::TaskEventEmitter window_only(&app.events());
  (emitter ? *emitter : window_only).emit_task_event(std::to_string(task_id), std::move(event));
}

}  // namespace

asio::awaitable<void> CodexAgent::answer_permission(dispatch::App& app, driver::TaskRef task,
                                                    driver::PermissionAnswer answer) {
  auto st = app.try_state<state::AppState>();
  if (!st || !st->db) throw AppError::internal("AppState 不可用");
  const int64_t task_id = task.task_id;
  const std::string& request_id = answer.request_id;
  auto d = app.try_state<CodexDriver>();
  bool pending = false;
  if (d) {
    d->procs().with_task(task_id,
                              [&](CodexProcess& p) { pending = p.pending_approvals.count(request_id) != 0; });
  }
  if (pending) {
    {
      auto c = st->db->lock();
      store::set_task_status(*c, task_id, store::TaskStatus::kRunning);
    }
    state::emit_task_status(app.events(), task_id, store::TaskStatus::kRunning);
    co_await d->answer_approval(task_id, request_id, answer.behavior);
  }
  emit_display(app, task_id, driver::reply_with_value(request_id, answer.behavior));
}

// A Codex turn never shows a question: the pinned Codex refuses its question tool outside
// its Plan mode, which TarnWheel does not start. So there is nothing to answer.
asio::awaitable<void> CodexAgent::answer_question(dispatch::App&, driver::TaskRef, std::string, nlohmann::json,
                                                  nlohmann::json) {
  throw AppError::invalid("Codex 任务没有等待回答的问题");
  co_return;
}

asio::awaitable<void> CodexAgent::discuss_question(dispatch::App&, driver::TaskRef, std::string, nlohmann::json,
                                                   nlohmann::json) {
  throw AppError::invalid("Codex 任务没有等待回答的问题");
  co_return;
}

}  // namespace tw::codex
