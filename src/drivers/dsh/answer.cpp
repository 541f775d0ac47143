// The DeepSeek Harness answers: a permission, a question, a discussion. Each takes the prompt
// out of the running server's table and posts the answer under its rpcId; only the exact
// allow texts allow.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/agent_io/agent_io.h"
#include "drivers/driver/replies.h"
#include "drivers/dsh/dsh.h"

namespace tw::dsh {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

std::shared_ptr<DshDriver> driver_of(dispatch::App& app) {
  auto d = app.try_state<DshDriver>();
  if (!d) throw AppError::not_found("dsh web 实例未运行");
  return d;
}

store::StoreHandle store_of(dispatch::App& app) {
  auto st = app.try_state<state::AppState>();
  if (!st || !st->db) throw AppError::internal("AppState 不可用");
  return *st->db;
}

// The task is running again before the answer goes out, once the prompt is known to wait
// (a late or mistyped answer changes no status). An answer that does not get through puts
// the earlier status back: a server that is not there leaves no turn that would ever end
// the running status. A task that was running
// keeps its status: the turn that asked still owns it.
class AnswerMark : public agent_io::RunningMark {
 public:
  AnswerMark(dispatch::App& app, int64_t task_id)
      : RunningMark(store_of(app), app.events(), task_id, agent_io::RunningBefore::kTurnOwnsIt, "[respond]") {
    mark();
    show();
  }
};

void emit_resolved(dispatch::App& app, int64_t task_id, session::DisplayEvent event) {
  if (auto emitter = app.try_state<session::TaskEventEmitter>()) emitter->emit_task_event(std::to_string(task_id), std::move(event));
}

Json question_payload(const std::string& session_id, Json items) {
  return Json{{"sessionId", session_id}, {"answer", {{"answers", std::move(items)}}}};
}

}  // namespace

asio::awaitable<void> DshAgent::answer_permission(dispatch::App& app, driver::TaskRef task,
                                                  driver::PermissionAnswer answer) {
  const int64_t task_id = task.task_id;
  const std::string& request_id = answer.request_id;
  const std::string& behavior = answer.behavior;
  auto d = driver_of(app);
  auto instance = co_await d->dsh_web_instance();
  auto approval = take_dsh_approval_request(*instance, request_id);
  AnswerMark mark(app, task_id);
  co_await d->dsh_respond(instance, request_id, dsh_approval_answer(approval, behavior));
  mark.hand_over();
  emit_resolved(app, task_id, driver::reply_with_value(request_id, behavior));
}

asio::awaitable<void> DshAgent::answer_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                                Json questions, Json answers) {
  const int64_t task_id = task.task_id;
  auto d = driver_of(app);
  auto instance = co_await d->dsh_web_instance();
  auto question = take_dsh_question_request(*instance, request_id);
  AnswerMark mark(app, task_id);
  co_await d->dsh_respond(instance, request_id,
                               question_payload(question.session_id, dsh_answers_from_ui(questions, answers)));
  mark.hand_over();
  emit_resolved(app, task_id, driver::reply_with_answers(request_id, answers));
}

asio::awaitable<void> DshAgent::discuss_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                                 Json questions, Json selected) {
  const int64_t task_id = task.task_id;
  auto d = driver_of(app);
  auto instance = co_await d->dsh_web_instance();
  auto question = take_dsh_question_request(*instance, request_id);
  AnswerMark mark(app, task_id);
  const std::string text = driver::discuss_clarify_text(questions, selected);
  co_await d->dsh_respond(instance, request_id,
                               question_payload(question.session_id, dsh_discuss_answers(questions, text)));
  mark.hand_over();
  emit_resolved(app, task_id, driver::reply_with_value(request_id, "discuss"));
}

}  // namespace tw::dsh
