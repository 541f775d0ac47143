// The OpenCode arm of the send entry and the driver's set-up.
#include <boost/asio/co_spawn.hpp>

#include "drivers/opencode/opencode.h"
#include "platform/platform.h"
#include "tasks/send/send.h"

namespace tw::send {

namespace asio = boost::asio;

OpencodeServerEnv opencode_server_env(dispatch::App& app, store::Conn& conn, const store::Task& task) {
  OpencodeServerEnv out;
  out.env = store::get_env_vars(conn);
  auto rows = store::load_model_providers(conn);
  out.proxy = task_provider_proxy_env(rows, task.opencode_provider_id, global_proxy_for_send(app));
  return out;
}

asio::awaitable<void> send_opencode(dispatch::App& app, state::AppState& st, int64_t task_id,
                                    const std::vector<session::MessagePart>& parts) {
  auto driver = app.try_state<opencode::OpencodeDriver>();
  if (!driver) throw AppError::internal("OpenCode 驱动未启动");
  opencode::OpencodeTurnRequest r;
  r.task_id = task_id;
  r.text = parts_plain_text(parts);
  {
    auto c = st.db->lock();
    store::Task task = store::get_task(*c, task_id);
    r.cwd = opencode::opencode_task_dir(*c, task_id);
    auto server_env = opencode_server_env(app, *c, task);
    r.env = std::move(server_env.env);
    r.proxy = std::move(server_env.proxy);
    auto selection = with_model_variant(
        provider_model_pair(task.opencode_provider_id, task.opencode_provider_model, task.opencode_model),
        opencode_effort_name(task.opencode_effort));
    if (selection) r.model = opencode::ModelChoice{selection->provider_id, selection->model_id, selection->variant};
    r.agent = task.opencode_agent;
  }
  co_await driver->run_opencode_turn(std::move(r));
}

void install_opencode(dispatch::App& app) {
  if (app.try_state<opencode::OpencodeDriver>()) return;
  auto st = app.try_state<state::AppState>();
  auto emitter = app.try_state<session::TaskEventEmitter>();
  if (!st || !st->db || !emitter) return;
  opencode::OpencodeServices ps;
  ps.store = *st->db;
  ps.guard = app.try_state<platform::OrphanGuard>();
  ps.data_dir = st->data_dir;
  auto pool = std::make_shared<opencode::OpencodePool>(app.io().get_executor(), ps);
  app.manage(pool);
  asio::co_spawn(app.io(), pool->reap_idle_opencode_servers(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log_line("opencode", std::string("idle reaper ended: ") + err.what());
    }
  });
  opencode::OpencodeDriverServices ds;
  ds.store = *st->db;
  ds.emitter = emitter.get();
  ds.state = st.get();
  ds.pool = pool;
  dispatch::App* a = &app;
  ds.emit_status = [a](int64_t id, store::TaskStatus s) { emit_task_status(*a, id, s); };
  ds.home = platform::home_dir();
  app.manage(std::make_shared<opencode::OpencodeDriver>(app.io().get_executor(), ds));
}

}  // namespace tw::send
