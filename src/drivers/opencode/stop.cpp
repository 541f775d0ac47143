// Stop, interrupt and deletion of an OpenCode task: the server keeps running; the task's
// session is asked to abort, and OpenCode's report of the end finishes the running turn.
#include <boost/asio/awaitable.hpp>

#include "drivers/agent_io/final_status.h"
#include "drivers/opencode/opencode.h"

namespace tw::opencode {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> abort_task(dispatch::App& app, state::AppState& st, OpencodePermissions& permissions,
                                 int64_t task_id, bool stop) {
  auto driver = app.try_state<OpencodeDriver>();
  if (!driver) throw driver::family_unavailable(store::CliKind::kOpencode, stop ? "stop_task" : "interrupt_task");
  std::string cwd;
  {
    auto conn = st.db->lock();
    cwd = opencode_task_dir(*conn, task_id);
  }
  co_await driver->abort_opencode_session(task_id, cwd);
  permissions.forget(task_id);
  driver->forget_questions(task_id);
  if (stop) {
    agent_io::store_stopped_status(app, *st.db, task_id);
    state::emit_task_status(app.events(), task_id, store::TaskStatus::kIdle);
  }
}

}  // namespace

asio::awaitable<void> OpencodeAgent::stop(dispatch::App& app, state::AppState& st, driver::TaskRef task) {
  co_await abort_task(app, st, *permissions_, task.task_id, true);
}

asio::awaitable<void> OpencodeAgent::interrupt(dispatch::App& app, state::AppState& st, driver::TaskRef task) {
  co_await abort_task(app, st, *permissions_, task.task_id, false);
}

asio::awaitable<void> OpencodeAgent::clean_up_on_delete(dispatch::App& app, state::AppState& st,
                                                        driver::TaskRef task) {
  // The prompts go even when the abort fails; the failure is still the caller's to log.
  std::exception_ptr failure;
  if (auto driver = app.try_state<OpencodeDriver>()) {
    try {
      std::string cwd;
      {
        auto conn = st.db->lock();
        cwd = opencode_task_dir(*conn, task.task_id);
      }
      co_await driver->abort_opencode_session(task.task_id, cwd);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  permissions_->forget(task.task_id);
  if (auto driver = app.try_state<OpencodeDriver>()) driver->forget_questions(task.task_id);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tw::opencode
