// Stopping, interrupting and deleting a dsh task: the shared server keeps running and only
// the task's session is cancelled.
#include <boost/asio/awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/agent_io/final_status.h"
#include "drivers/dsh/dsh.h"

namespace tw::dsh {

namespace asio = boost::asio;

namespace {

// Cancels the task's session when a server and a session exist; `end_stream` first marks
// the task's turn over, so a stop never waits for the turn's last event.
asio::awaitable<void> cancel_session(dispatch::App& app, state::AppState& st, int64_t task_id, bool end_stream) {
  auto d = app.try_state<DshDriver>();
  if (!d) co_return;
  std::optional<std::string> session;
  {
    auto c = st.db->lock();
    session = load_dsh_session_id(*c, task_id);
  }
  if (auto instance = co_await d->current_instance()) {
    if (end_stream) instance->turn_flag(true, task_id)->store(false);
    // After a cancel nothing waits for these answers: the cards close now, and no
    // time-out answers them later.
    d->resolve_open_prompts(instance, task_id);
  }
  if (session) co_await d->dsh_cancel_session(task_id, *session);
}

}  // namespace

asio::awaitable<void> DshAgent::stop(dispatch::App& app, state::AppState& st, driver::TaskRef task) {
  co_await cancel_session(app, st, task.task_id, true);
  agent_io::store_stopped_status(app, *st.db, task.task_id);
  try {
    state::emit_task_status(app.events(), task.task_id, store::TaskStatus::kIdle);
  } catch (const std::exception& e) {
    log_line("[task/status]", std::string("emit failed: ") + e.what());
  }
}

asio::awaitable<void> DshAgent::interrupt(dispatch::App& app, state::AppState& st, driver::TaskRef task) {
  co_await cancel_session(app, st, task.task_id, false);
}

asio::awaitable<void> DshAgent::clean_up_on_delete(dispatch::App& app, state::AppState& st, driver::TaskRef task) {
  co_await cancel_session(app, st, task.task_id, false);
}

asio::awaitable<void> DshAgent::start_afresh(dispatch::App&, state::AppState& st, driver::TaskRef task) {
  auto c = st.db->lock();
  forget_dsh_session_id(*c, task.task_id);
  co_return;
}

}  // namespace tw::dsh
