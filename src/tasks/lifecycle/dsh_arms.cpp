#include "tasks/lifecycle/dsh_arms.h"

#include "drivers/dsh/dsh.h"
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"

namespace tw::task_cmds::detail {

namespace {

std::shared_ptr<dsh::DshDriver> driver_or_refuse(dispatch::App& app, const char* command) {
  auto d = app.try_state<dsh::DshDriver>();
  if (!d) throw family_unavailable(store::CliKind::kDsh, command);
  return d;
}

std::string required_session(state::AppState& st, int64_t task_id) {
  std::optional<std::string> session;
  {
    auto conn = st.db->lock();
    session = dsh::load_dsh_session_id(*conn, task_id);
  }
  if (!session) throw AppError::not_found("no dsh session for task " + std::to_string(task_id));
  return *session;
}

}  // namespace

asio::awaitable<Json> load_dsh_history(dispatch::App* app, std::shared_ptr<state::AppState> st, int64_t task_id) {
  auto driver = driver_or_refuse(*app, "load_history");
  std::optional<std::string> session;
  {
    auto conn = st->db->lock();
    session = dsh::load_dsh_session_id(*conn, task_id);
  }
  if (!session) co_return Json::array();
  auto entries = co_await driver->load_history(task_id, *session);
  co_return history_json(entries);
}

asio::awaitable<Json> fork_dsh_task_to_new_session(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                                   store::Task source, uint32_t through) {
  auto driver = driver_or_refuse(*app, "fork_task_to_new_session");
  const std::string session = required_session(*st, source.id);
  auto instance = co_await driver->ensure_dsh_web();
  const std::string forked = co_await dsh::dsh_fork_session(dsh::instance_rpc(instance->port), session, through);
  store::Task created;
  {
    auto conn = st->db->lock();
    // The row, its settings and its session appear together or not at all.
    store::in_transaction(*conn, [&] {
      created = store::insert_task(*conn, source.workspace_id, source.title + "（分叉）", source.model, source.effort,
                                   source.permission_mode, store::CliKind::kDsh, std::nullopt, std::nullopt);
      dsh::save_dsh_session_id(*conn, created.id, forked);
      store::set_dsh_config(*conn, created.id, source.dsh_preset, source.dsh_model, source.dsh_permission);
    });
    created = store::get_task(*conn, created.id);
  }
  log_line("[fork-new]", "dsh task " + std::to_string(source.id) + " -> new task " + std::to_string(created.id) +
                             " session " + forked);
  co_return task_json(created);
}

asio::awaitable<Json> fork_dsh_session_at_user_message(dispatch::App* app, std::shared_ptr<state::AppState> st,
                                                       int64_t task_id, uint32_t n) {
  auto driver = driver_or_refuse(*app, "fork_session_at_user_message");
  const std::string session = required_session(*st, task_id);
  auto instance = co_await driver->ensure_dsh_web();
  const std::string forked = co_await dsh::dsh_fork_session(dsh::instance_rpc(instance->port), session, n);
  {
    auto conn = st->db->lock();
    dsh::save_dsh_session_id(*conn, task_id, forked);
  }
  log_line("[fork-inplace]", "dsh task " + std::to_string(task_id) + " repointed to session " + forked);
  co_return nullptr;
}

}  // namespace tw::task_cmds::detail
