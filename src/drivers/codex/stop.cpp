// Stopping, interrupting and deleting a Codex task: each reaches the task's app-server
// through the process driver.
#include <boost/asio/awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/agent_io/final_status.h"
#include "drivers/codex/codex.h"

namespace tw::codex {

namespace asio = boost::asio;

namespace {

std::shared_ptr<CodexDriver> driver_or_refuse(dispatch::App& app, const char* command) {
  auto d = app.try_state<CodexDriver>();
  if (!d) throw driver::family_unavailable(store::CliKind::kCodex, command);
  return d;
}

}  // namespace

asio::awaitable<void> CodexAgent::stop(dispatch::App& app, state::AppState& st, driver::TaskRef task) {
  auto d = driver_or_refuse(app, "stop_task");
  co_await d->stop_codex_process(task.task_id);
  agent_io::store_stopped_status(app, *st.db, task.task_id);
  state::emit_task_status(app.events(), task.task_id, store::TaskStatus::kIdle);
}

asio::awaitable<void> CodexAgent::interrupt(dispatch::App& app, state::AppState&, driver::TaskRef task) {
  auto d = driver_or_refuse(app, "interrupt_task");
  co_await d->codex_interrupt(task.task_id);
}

asio::awaitable<void> CodexAgent::clean_up_on_delete(dispatch::App& app, state::AppState&, driver::TaskRef task) {
  if (auto d = app.try_state<CodexDriver>()) co_await d->stop_codex_process(task.task_id);
}

}  // namespace tw::codex
