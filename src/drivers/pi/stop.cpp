// Stopping, interrupting and deleting a Pi task: the task's process ends (an interrupt
// first asks Pi to abort the turn). The session file Pi wrote stays recorded for the next
// send; deleting the task, or starting it afresh, forgets it.
#include <boost/asio/awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/agent_io/final_status.h"
#include "drivers/pi/pi.h"

namespace tw::pi {

namespace asio = boost::asio;

asio::awaitable<void> PiAgent::stop(dispatch::App& app, state::AppState& st, driver::TaskRef task) {
  auto pi_driver = app.try_state<PiDriver>();
  if (!pi_driver) throw driver::family_unavailable(store::CliKind::kPi, "stop_task");
  co_await pi_driver->stop_pi_process(task.task_id);
  agent_io::store_stopped_status(app, *st.db, task.task_id);
  state::emit_task_status(app.events(), task.task_id, store::TaskStatus::kIdle);
}

asio::awaitable<void> PiAgent::interrupt(dispatch::App& app, state::AppState&, driver::TaskRef task) {
  auto pi_driver = app.try_state<PiDriver>();
  if (!pi_driver) throw driver::family_unavailable(store::CliKind::kPi, "interrupt_task");
  co_await pi_driver->interrupt(task.task_id);
}

asio::awaitable<void> PiAgent::clean_up_on_delete(dispatch::App& app, state::AppState& st, driver::TaskRef task) {
  co_await start_afresh(app, st, task);
}

asio::awaitable<void> PiAgent::start_afresh(dispatch::App& app, state::AppState& st, driver::TaskRef task) {
  // The entry goes even when ending the process failed.
  std::exception_ptr stop_failed;
  if (auto pi_driver = app.try_state<PiDriver>()) {
    try {
      co_await pi_driver->stop_pi_process(task.task_id);
    } catch (...) {
      stop_failed = std::current_exception();
    }
  }
  {
    auto c = st.db->lock();
    pi_session_path_remove(*c, task.task_id);
  }
  if (stop_failed) std::rethrow_exception(stop_failed);
}

}  // namespace tw::pi
