// The send of an OpenCode turn: the task's text, folder, variables, proxy, model and agent
// handed to the driver's turn, and the server environment every path shares.
#include <cstdlib>

#include <boost/asio/awaitable.hpp>

#include "drivers/launch/launch.h"
#include "drivers/opencode/opencode.h"
#include "store/tasks.h"

namespace tw::opencode {

namespace asio = boost::asio;


namespace {


}  // namespace

OpencodeServerEnv opencode_server_env(dispatch::App& app, store::Conn& conn, const store::Task& task) {
  OpencodeServerEnv out;
  out.env = store::get_env_vars(conn);
  auto rows = store::load_model_providers(conn);
  out.proxy = send::task_provider_proxy_env(rows, task.opencode_provider_id, send::global_proxy_for_send(app));
  return out;
}

asio::awaitable<void> OpencodeAgent::send_turn(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                               const std::vector<session::MessagePart>& parts,
                                               const std::vector<session::DisplaySegment>&,
                                               std::optional<uint32_t>) {
  const int64_t task_id = task.task_id;
  auto driver = app.try_state<OpencodeDriver>();
  if (!driver) throw AppError::internal("OpenCode 驱动未启动");
  OpencodeTurnRequest r;
  r.task_id = task_id;
  r.text = send::parts_plain_text(parts);
  {
    auto c = st.db->lock();
    store::Task row = store::get_task(*c, task_id);
    r.cwd = opencode_task_dir(*c, task_id);
    auto server_env = opencode_server_env(app, *c, row);
    r.env = std::move(server_env.env);
    r.proxy = std::move(server_env.proxy);
    auto selection = send::with_model_variant(
        send::provider_model_pair(row.opencode_provider_id, row.opencode_provider_model, row.opencode_model),
        send::opencode_effort_name(row.opencode_effort));
    if (selection) r.model = ModelChoice{selection->provider_id, selection->model_id, selection->variant};
    r.agent = row.opencode_agent;
  }
  co_await driver->run_opencode_turn(std::move(r));
}

asio::awaitable<void> OpencodeAgent::apply_settings_change(dispatch::App&, state::AppState&, driver::TaskRef,
                                                           store::Task, store::Task) {
  co_return;
}

}  // namespace tw::opencode
