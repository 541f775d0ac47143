// load_history of a task of a family built on ACP: the agent keeps the session in its own
// files, which the family's room reads. What all share: the read runs on the blocking pool.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/runtime.h"
#include "dispatch/state.h"
#include "drivers/acp/acp.h"
#include "store/tasks.h"

namespace tw::acp {

namespace asio = boost::asio;
using Entries = std::vector<session::HistoryEntry>;

namespace {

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
  std::function<Entries()> read = history_reader(app, st, row);
  if (!read) co_return Entries{};
  co_return co_await asio::co_spawn(app.blocking(), read_job(std::move(read)), asio::use_awaitable);
}

}  // namespace tw::acp
