// Stopping, interrupting and deleting a task of a family built on ACP. The agent keeps its
// session on disk: the next send loads it in a new process.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/acp/acp.h"
#include "drivers/agent_io/final_status.h"

namespace tw::acp {

namespace asio = boost::asio;

asio::awaitable<void> AcpAgent::stop(dispatch::App& app, state::AppState& st, driver::TaskRef task) {
  auto agents = app.try_state<AcpDriver>();
  if (!agents) throw driver::family_unavailable(task.family, "stop_task");
  co_await agents->stop_acp_process(task.task_id);
  agent_io::store_stopped_status(app, *st.db, task.task_id);
  state::emit_task_status(app.events(), task.task_id, store::TaskStatus::kIdle);
}

asio::awaitable<void> AcpAgent::interrupt(dispatch::App& app, state::AppState&, driver::TaskRef task) {
  auto agents = app.try_state<AcpDriver>();
  if (!agents) throw driver::family_unavailable(task.family, "interrupt_task");
  co_await agents->acp_interrupt(task.task_id);
}

asio::awaitable<void> AcpAgent::clean_up_on_delete(dispatch::App& app, state::AppState&, driver::TaskRef task) {
  // Without a driver no agent ever ran, and no prompt was held.
  auto agents = app.try_state<AcpDriver>();
  if (!agents) co_return;
  // The prompts go even when ending the process failed; that failure is still the caller's.
  std::exception_ptr failure;
  try {
    co_await agents->stop_acp_process(task.task_id);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    auto& held = agents->held_prompts();
    std::lock_guard lock(held.mu);
    held.map.erase(task.task_id);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tw::acp
