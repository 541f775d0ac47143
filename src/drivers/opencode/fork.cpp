// Fork and edit-and-resend of OpenCode tasks: OpenCode keeps the session, so both go
// through its server (fork, revert); checkpoints after the kept turn are pruned.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "drivers/opencode/opencode.h"
#include "git/checkpoint.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

namespace tw::opencode {

namespace asio = boost::asio;

namespace {

struct OpencodePlace {
  store::Task task;
  std::string cwd;
  std::string session_id;  // empty when the task has no current session
  // The sessions the task ran in before a new permission opened the current one.
  std::vector<std::string> prior_sessions;
  std::vector<store::EnvVar> env;
  std::optional<ProxyEnv> proxy;
};

// A task with neither a current nor an earlier session has nothing to fork or cut.
OpencodePlace opencode_place(dispatch::App& app, state::AppState& st, int64_t task_id) {
  OpencodePlace p;
  auto conn = st.db->lock();
  p.task = store::get_task(*conn, task_id);
  p.cwd = opencode_task_dir(*conn, task_id);
  if (p.task.opencode_session_id) p.session_id = *p.task.opencode_session_id;
  p.prior_sessions = store::opencode_prior_sessions(*conn, task_id);
  if (p.session_id.empty() && p.prior_sessions.empty()) {
    throw AppError::not_found("no opencode session for task " + std::to_string(task_id));
  }
  auto env = opencode_server_env(app, *conn, p.task);
  p.env = std::move(env.env);
  p.proxy = std::move(env.proxy);
  return p;
}

asio::awaitable<OpencodeEndpoint> server_for(OpencodeDriver& driver, const OpencodePlace& p) {
  if (auto running = driver.services().pool->running_server(p.cwd)) co_return *running;
  co_return co_await driver.services().pool->ensure_opencode_server(p.cwd, p.env, p.proxy);
}

// The window numbers the user messages of every session the task ran in, the earlier
// ones first: how many of them the earlier sessions hold.
asio::awaitable<uint64_t> earlier_user_messages(OpencodeClient& client, const OpencodePlace& p) {
  uint64_t n = 0;
  for (const auto& session : p.prior_sessions) n += opencode_user_message_count(co_await client.session_messages(session));
  co_return n;
}

void prune_after(state::AppState& st, int64_t task_id, uint32_t n) {
  try {
    git::prune_checkpoints_after(git::checkpoint_git_dir(st.data_dir, task_id), n);
  } catch (const std::exception& e) {
    log_line("[fork]", "task " + std::to_string(task_id) + " prune checkpoints failed: " + e.what());
  }
}

}  // namespace

asio::awaitable<store::Task> OpencodeAgent::fork_to_new_session(dispatch::App& app, state::AppState& st,
                                                                store::Task source, uint32_t through) {
  const int64_t task_id = source.id;
  auto driver = app.try_state<OpencodeDriver>();
  if (!driver) throw driver::family_unavailable(store::CliKind::kOpencode, "fork_task_to_new_session");
  OpencodePlace p = opencode_place(app, st, task_id);
  auto endpoint = co_await server_for(*driver, p);
  OpencodeClient client(co_await asio::this_coro::executor, endpoint);
  const uint64_t earlier = co_await earlier_user_messages(client, p);
  // An earlier session ran under another permission than the task's: it is not the one a
  // new task goes on in.
  if (uint64_t{through} + 1 < earlier) throw AppError::invalid("这条消息在切换 OpenCode 权限之前的会话里,无法从它分叉");
  // Through the last message of the earlier sessions: the new task has those alone.
  std::string new_session;
  if (!p.session_id.empty() && uint64_t{through} + 1 > earlier) {
    auto messages = co_await client.session_messages(p.session_id);
    // The first user message after the kept turn; none forks the whole session.
    auto cut = opencode_nth_user_message_id(messages, uint64_t{through} - earlier + 1);
    std::optional<std::string> directory = p.cwd;
    new_session = co_await client.fork_session(p.session_id, directory, cut);
  }

  store::Task created;
  {
    auto conn = st.db->lock();
    // The row, its session and its OpenCode settings appear together or not at all.
    store::in_transaction(*conn, [&] {
      created = store::insert_task(*conn, p.task.workspace_id, p.task.title + "（分叉）", p.task.model, p.task.effort,
                                   p.task.permission_mode, store::CliKind::kOpencode, p.task.provider_id,
                                   p.task.provider_model);
      if (!new_session.empty()) store::set_opencode_session_id(*conn, created.id, new_session);
      // The new task's history starts with the same earlier turns.
      store::set_opencode_prior_sessions(*conn, created.id, p.prior_sessions);
      store::set_opencode_model(*conn, created.id, p.task.opencode_model, p.task.opencode_provider_id,
                                p.task.opencode_provider_model);
      if (p.task.opencode_permission) store::set_opencode_permission(*conn, created.id, p.task.opencode_permission);
      store::set_opencode_effort(*conn, created.id, p.task.opencode_effort);
    });
    created = store::get_task(*conn, created.id);
  }
  log_line("[fork-new]", "opencode task " + std::to_string(task_id) + " -> new task " + std::to_string(created.id) +
                             " session " + new_session);
  co_return created;
}

asio::awaitable<void> OpencodeAgent::fork_at_user_message(dispatch::App& app, state::AppState& st,
                                                          driver::TaskRef task, uint32_t n) {
  const int64_t task_id = task.task_id;
  auto driver = app.try_state<OpencodeDriver>();
  if (!driver) throw driver::family_unavailable(store::CliKind::kOpencode, "fork_session_at_user_message");
  OpencodePlace p = opencode_place(app, st, task_id);
  auto endpoint = co_await server_for(*driver, p);
  OpencodeClient client(co_await asio::this_coro::executor, endpoint);
  const uint64_t earlier = co_await earlier_user_messages(client, p);
  if (n < earlier) throw AppError::invalid("这条消息在切换 OpenCode 权限之前的会话里,无法从它编辑重发");
  std::optional<std::string> target;
  if (!p.session_id.empty()) {
    auto messages = co_await client.session_messages(p.session_id);
    target = opencode_nth_user_message_id(messages, uint64_t{n} - earlier);
  }
  if (!target) {
    {
      auto conn = st.db->lock();
      store::set_opencode_session_id(*conn, task_id, "");
    }
    log_line("[edit-turn]", "opencode task " + std::to_string(task_id) + " idx=" + std::to_string(n) +
                                " out-of-range: reset session");
    prune_after(st, task_id, n);
    co_return;
  }
  co_await client.revert_session(p.session_id, *target);
  log_line("[edit-turn]", "opencode task " + std::to_string(task_id) + " revert to msg " + *target +
                              " (idx=" + std::to_string(n) + ")");
  prune_after(st, task_id, n);
}

}  // namespace tw::opencode
