// The OpenCode answers: a permission goes to the session that asked, a question to
// OpenCode's question route; a discussion is not something OpenCode offers.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "drivers/driver/replies.h"
#include "drivers/opencode/opencode.h"

namespace tw::opencode {

namespace asio = boost::asio;

namespace {

// The running driver and the folder of the task's session, which every answer names.
struct AnswerTarget {
  std::shared_ptr<OpencodeDriver> driver;
  std::string cwd;
};

AnswerTarget answer_target(dispatch::App& app, int64_t task_id) {
  auto st = app.try_state<state::AppState>();
  if (!st || !st->db) throw AppError::internal("AppState 不可用");
  auto driver = app.try_state<OpencodeDriver>();
  if (!driver) throw AppError::internal("OpenCode 驱动未启动");
  auto c = st->db->lock();
  return {driver, opencode_task_dir(*c, task_id)};
}

}  // namespace

asio::awaitable<void> OpencodeAgent::answer_permission(dispatch::App& app, driver::TaskRef task,
                                                       driver::PermissionAnswer answer) {
  const int64_t task_id = task.task_id;
  AnswerTarget target = answer_target(app, task_id);
  co_await target.driver->reply_permission(task_id, target.cwd, answer.request_id, answer.behavior == "allow");
  auto event = driver::reply_with_value(answer.request_id, answer.behavior);
  if (auto emitter = app.try_state<session::TaskEventEmitter>()) {
    emitter->emit_task_event(std::to_string(task_id), std::move(event));
  }
}

asio::awaitable<void> OpencodeAgent::answer_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                                     Json, Json answers) {
  const int64_t task_id = task.task_id;
  AnswerTarget target = answer_target(app, task_id);
  // The questions OpenCode asked decide the order of the answers, not the window's copy.
  co_await target.driver->reply_question(task_id, target.cwd, request_id, answers);
  if (auto emitter = app.try_state<session::TaskEventEmitter>()) {
    emitter->emit_task_event(std::to_string(task_id), driver::reply_with_answers(request_id, answers));
  }
}

asio::awaitable<void> OpencodeAgent::discuss_question(dispatch::App&, driver::TaskRef task, std::string, Json,
                                                      Json) {
  throw driver::answer_unavailable(task.family);
  co_return;
}

}  // namespace tw::opencode
