// The OpenCode answers: a permission goes to the session that asked, a question to
// OpenCode's question route; a discussion is not something OpenCode offers.
#include "drivers/opencode/opencode.h"

namespace tw::opencode {

namespace asio = boost::asio;


asio::awaitable<void> OpencodeAgent::answer_permission(dispatch::App& app, driver::TaskRef task,
                                                       driver::PermissionAnswer answer) {
  const int64_t task_id = task.task_id;
  auto st = app.try_state<state::AppState>();
  if (!st || !st->db) throw AppError::internal("AppState 不可用");
  auto driver = app.try_state<OpencodeDriver>();
  if (!driver) throw AppError::internal("OpenCode 驱动未启动");
  std::string cwd;
  {
    auto c = st->db->lock();
    cwd = opencode_task_dir(*c, task_id);
  }
  co_await driver->reply_permission(task_id, cwd, answer.request_id, answer.behavior == "allow");
  auto event = driver::reply_with_value(answer.request_id, answer.behavior);
  if (auto emitter = app.try_state<session::TaskEventEmitter>()) {
    emitter->emit_task_event(std::to_string(task_id), std::move(event));
  }
}

asio::awaitable<void> OpencodeAgent::answer_question(dispatch::App& app, driver::TaskRef task, std::string request_id,
                                                     Json, Json answers) {
  const int64_t task_id = task.task_id;
  auto st = app.try_state<state::AppState>();
  if (!st || !st->db) throw AppError::internal("AppState 不可用");
  auto driver = app.try_state<OpencodeDriver>();
  if (!driver) throw AppError::internal("OpenCode 驱动未启动");
  std::string cwd;
  {
    auto c = st->db->lock();
    cwd = opencode_task_dir(*c, task_id);
  }
  // The questions OpenCode asked decide the order of the answers, not the window's copy.
  co_await driver->reply_question(task_id, cwd, request_id, answers);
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
