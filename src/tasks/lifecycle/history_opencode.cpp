// load_history for OpenCode tasks: OpenCode keeps the conversation; its server answers it.
#include "drivers/opencode/opencode.h"
#include "tasks/lifecycle/common.h"
#include "tasks/lifecycle/parts.h"
#include "tasks/send/send.h"

namespace tw::task_cmds::detail {

asio::awaitable<std::vector<session::HistoryEntry>> load_opencode_history(dispatch::App* app,
                                                                        std::shared_ptr<state::AppState> st,
                                                                        int64_t task_id) {
  std::string cwd, session_id;
  std::vector<store::EnvVar> env;
  std::optional<send::ProxyEnv> proxy;
  {
    auto conn = st->db->lock();
    auto task = store::get_task(*conn, task_id);
    if (!task.opencode_session_id || task.opencode_session_id->empty()) co_return std::vector<session::HistoryEntry>{};
    session_id = *task.opencode_session_id;
    cwd = opencode::opencode_task_dir(*conn, task_id);
    auto server_env = send::opencode_server_env(*app, *conn, task);
    env = std::move(server_env.env);
    proxy = std::move(server_env.proxy);
  }
  auto driver = app->try_state<opencode::OpencodeDriver>();
  if (!driver) throw family_unavailable(store::CliKind::kOpencode, "load_history");
  std::optional<std::string> failure;
  std::vector<nlohmann::json> messages;
  {
    try {
      // A running server is used as it is; one is started only when none runs.
      auto endpoint = driver->services().pool->running_server(cwd);
      if (!endpoint) endpoint = co_await driver->services().pool->ensure_opencode_server(cwd, env, proxy);
      opencode::OpencodeClient client(co_await asio::this_coro::executor, *endpoint);
      messages = co_await client.session_messages(session_id);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) {
    log_line("opencode", "task " + std::to_string(task_id) + " 历史拉取失败(降级空历史): " + *failure);
    if (auto emitter = app->try_state<session::TaskEventEmitter>()) {
      emitter->emit_task_event(std::to_string(task_id),
                               session::ev::SystemNote{"OpenCode 历史加载失败: " + *failure, std::string("error")});
    }
    co_return std::vector<session::HistoryEntry>{};
  }
  co_return opencode::opencode_history_from_messages(messages);
}

}  // namespace tw::task_cmds::detail
