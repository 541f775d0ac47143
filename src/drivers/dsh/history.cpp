// load_history of a dsh task: the session lives on the shared server.
#include <boost/asio/awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/dsh/dsh.h"

namespace tw::dsh {

namespace asio = boost::asio;

asio::awaitable<std::vector<session::HistoryEntry>> DshAgent::load_history(dispatch::App& app, state::AppState& st,
                                                                           driver::TaskRef task) {
  auto d = app.try_state<DshDriver>();
  if (!d) throw driver::family_unavailable(store::CliKind::kDsh, "load_history");
  std::optional<std::string> session;
  {
    auto c = st.db->lock();
    session = load_dsh_session_id(*c, task.task_id);
  }
  if (!session) co_return std::vector<session::HistoryEntry>{};
  co_return co_await d->load_history(task.task_id, *session);
}

}  // namespace tw::dsh
