// load_history of a Pi task: what its live process holds, else the session file Pi wrote.
// No process is started for this.
#include <nlohmann/json.hpp>

#include "dispatch/blocking.h"
#include "dispatch/state.h"
#include "drivers/pi/pi.h"
#include "session/history_entry.h"

namespace tw::pi {

namespace asio = boost::asio;

namespace {

// Pi writes a call's result before its turn ends, an aborted call's too: a call without one
// belongs to a turn that never ended.
void end_cut_calls(std::vector<session::HistoryEntry>& entries) {
  for (auto& e : entries) {
    if (auto* call = std::get_if<session::hist::ToolCall>(&e))
      session::read_cut_call_as_interrupted(*call);
  }
}

}  // namespace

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
    auto entries = pi_messages_to_history(messages);
    if (!pi_driver->turn_in_flight(task_id)) end_cut_calls(entries);
    co_return entries;
  }
  std::optional<std::string> path;
  {
    auto conn = st.db->lock();
    path = pi_session_path_get(*conn, task_id);
  }
  if (!path) co_return std::vector<session::HistoryEntry>{};
  // No process runs the task's session: a call it never answered was cut by a stop or by
  // the program's exit, and reads as the stop ended its card live.
  auto read = [file = *path] {
    auto entries = load_pi_session_history(file);
    end_cut_calls(entries);
    return entries;
  };
  co_return co_await dispatch::on_blocking(app, read);
}

}  // namespace tw::pi
