// load_history of a Kimi Code or Hermes task: the agent keeps the session in its own files
// (Kimi Code's wire logs; Hermes exports it into a private folder of ours). The files are
// read on the blocking pool.
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/acp/acp.h"
#include "drivers/hermes/hermes.h"
#include "drivers/kimi/kimi.h"

namespace tw::acp {

namespace asio = boost::asio;
using Entries = std::vector<session::HistoryEntry>;

namespace {

// An AppError passes through; any other failure of the read is Internal "后台任务失败: {}".
asio::awaitable<Entries> read_job(std::function<Entries()> read) {
  try {
    co_return read();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("后台任务失败: ") + e.what());
  }
}

}  // namespace

asio::awaitable<Entries> AcpAgent::load_history(dispatch::App& app, state::AppState& st, driver::TaskRef task) {
  store::Task row;
  {
    auto c = st.db->lock();
    row = store::get_task(*c, task.task_id);
  }
  std::function<Entries()> read;
  if (task.family == store::CliKind::kHermes) {
    if (!row.hermes_session_id) co_return Entries{};
    read = [session = *row.hermes_session_id, task_id = task.task_id, dir = st.data_dir / "hermes-export",
            guard = app.try_state<platform::OrphanGuard>()] {
      return hermes::load_hermes_history(session, task_id, dir, guard);
    };
  } else {
    if (!row.kimi_session_id) co_return Entries{};
    read = [session = *row.kimi_session_id] { return kimi::load_kimi_history(session); };
  }
  co_return co_await asio::co_spawn(app.blocking(), read_job(std::move(read)), asio::use_awaitable);
}

}  // namespace tw::acp
