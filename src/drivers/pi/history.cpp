// load_history of a Pi task: what its live process holds, else the session file Pi wrote.
// No process is started for this.
#include "dispatch/state.h"
#include "drivers/pi/blocking.h"
#include "drivers/pi/pi.h"

namespace tw::pi {

namespace asio = boost::asio;

asio::awaitable<std::vector<session::HistoryEntry>> PiAgent::load_history(dispatch::App& app, state::AppState& st,
                                                                          driver::TaskRef task) {
  const int64_t task_id = task.task_id;
  auto pi_driver = app.try_state<PiDriver>();
  if (pi_driver && pi_driver->has_process(task_id)) {
    Json command = Json::object();
    command["type"] = "get_messages";
    Json data = co_await pi_driver->pi_rpc_request(task_id, std::move(command), false);
    std::vector<Json> messages;
    if (data.is_array()) messages = data.get<std::vector<Json>>();
    else if (data.is_object() && data.contains("messages") && data["messages"].is_array())
      messages = data["messages"].get<std::vector<Json>>();
    co_return pi_messages_to_history(messages);
  }
  std::optional<std::string> path;
  {
    auto conn = st.db->lock();
    path = pi_session_path_get(*conn, task_id);
  }
  if (!path) co_return std::vector<session::HistoryEntry>{};
  auto read = [file = *path] { return load_pi_session_history(file); };
  co_return co_await detail::on_blocking(app, read);
}

}  // namespace tw::pi
