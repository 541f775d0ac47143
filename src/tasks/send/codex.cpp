// The Codex branch of the send entry: the launch (own login, a provider's Responses URL,
// or the relay), its pins and direct catalog, the checkpoint, then the turn handed to the
// Codex driver.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drivers/codex/codex.h"
#include "drivers/codex/relay_settings.h"
#include "drivers/launch/provider_lookup.h"
#include "git/git.h"
#include "tasks/send/send.h"

namespace tw::send {

namespace asio = boost::asio;
using Json = nlohmann::json;
using store::TaskStatus;

namespace {

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : std::string("None");
}

// A failure before the turn reached the driver leaves the status as it was before the
// send (running, which no turn backs, becomes idle), in the store and in the window.
void restore_status(dispatch::App& app, state::AppState& st, int64_t task_id, TaskStatus before) {
  TaskStatus back = before == TaskStatus::kRunning ? TaskStatus::kIdle : before;
  try {
    auto c = st.db->lock();
    if (store::get_task(*c, task_id).status != TaskStatus::kRunning) return;
    store::set_task_status(*c, task_id, back);
  } catch (const std::exception& e) {
    log_line("[send]", "task " + std::to_string(task_id) + ": status not restored: " + e.what());
  }
  emit_task_status(app, task_id, back);
}

codex::CodexTaskSettings settings_of(const store::Task& task) {
  codex::CodexTaskSettings s;
  s.codex_model = task.codex_model;
  s.codex_provider_id = task.codex_provider_id;
  s.codex_provider_model = task.codex_provider_model;
  s.codex_effort = task.codex_effort;
  s.codex_approval = task.codex_approval;
  if (!task.codex_relay_pinned_model.empty()) s.codex_relay_pinned_model = task.codex_relay_pinned_model;
  if (!task.codex_relay_placeholder.empty()) s.codex_relay_placeholder = task.codex_relay_placeholder;
  return s;
}

}  // namespace

asio::awaitable<void> send_codex(dispatch::App& app, state::AppState& st, int64_t task_id,
                                 const std::vector<session::MessagePart>& parts,
                                 const std::vector<session::DisplaySegment>& segments,
                                 std::optional<uint32_t> user_ordinal) {
  auto driver = app.try_state<codex::CodexDriver>();
  if (!driver) throw AppError::internal("Codex 驱动未启动");
  codex::ensure_codex_relay(app, *st.db, codex::relay_options_from_store(*st.db));
  const codex::CodexRelaySlot::Status relay = codex::codex_relay_status(app);
  const std::optional<uint16_t> relay_port = relay.port;
  const std::vector<std::string>& relay_catalog = relay.catalog;

  store::Task task;
  std::string cwd;
  codex::CodexLaunch launch;
  std::optional<ProxyEnv> proxy;
  std::vector<store::EnvVar> env_vars;
  std::vector<store::ModelProvider> rows;
  TaskStatus before = TaskStatus::kIdle;
  bool marked = false;
  try {
    {
      auto c = st.db->lock();
      task = store::get_task(*c, task_id);
      before = task.status;
      std::optional<std::string> workspace_path;
      for (auto& w : store::list_workspaces(*c)) {
        if (w.id == task.workspace_id) workspace_path = std::move(w.path);
      }
      if (!workspace_path) throw AppError::not_found("workspace");
      store::set_task_status(*c, task_id, TaskStatus::kRunning);
      marked = true;
      store::touch_task_activity(*c, task_id);
      rows = store::load_model_providers(*c);
      env_vars = store::get_env_vars(*c);
      launch = codex::resolve_codex_launch(settings_of(task), rows, relay_port, relay_catalog);
      if (launch.pin_model && launch.model &&
          (*launch.pin_model != task.codex_relay_pinned_model || *launch.model != task.codex_relay_placeholder)) {
        store::set_codex_relay_pins(*c, task_id, *launch.pin_model, *launch.model);
      }
      cwd = task.worktree_path ? *task.worktree_path : *workspace_path;
    }
    // The global proxy is read outside the store lock.
    std::optional<ProxyEnv> global = global_proxy_for_send(app);
    proxy = provider_proxy_env(rows, provider_lookup::find_enabled_provider(rows, task.codex_provider_id), "codex-oauth", global);

    if (launch.responses_direct) {
      if (auto path = codex::write_codex_direct_catalog(st.data_dir, rows)) launch.model_catalog_json = path->string();
    }
    if (launch.mismatch) {
      try {
        app.events().emit("codex/relay-model-mismatch", Json{{"taskId", task_id},
                                                             {"providerName", launch.mismatch->provider_name},
                                                             {"requestedModel", launch.mismatch->requested_model},
                                                             {"actualModel", launch.mismatch->actual_model}});
      } catch (...) {
      }
    }
    log_line("[codex " + std::to_string(task_id) + "]",
             "启动配置: 中转端口=" + std::string(relay_port ? "Some(" + std::to_string(*relay_port) + ")" : "None") +
                 " base_url=" + debug_opt(launch.base_url) + " model=" + debug_opt(launch.model) +
                 " 中转模式=" + (launch.relay_mode ? "true" : "false") +
                 " responses直连=" + (launch.responses_direct ? "true" : "false") +
                 " thread_id=" + debug_opt(task.codex_thread_id));
  } catch (...) {
    if (marked) restore_status(app, st, task_id, before);
    throw;
  }

  emit_task_status(app, task_id, TaskStatus::kRunning);
  if (user_ordinal) {
    bool enabled = true;
    try {
      auto c = st.db->lock();
      enabled = store::get_code_checkpoints_enabled(*c);
    } catch (...) {
    }
    if (enabled && !st.data_dir.empty()) {
      std::string failure;
      try {
        co_await asio::co_spawn(
            app.blocking(),
            [&]() -> asio::awaitable<void> {
              git::capture_turn_checkpoint(git::checkpoint_git_dir(st.data_dir, task_id), cwd, *user_ordinal);
              co_return;
            },
            asio::use_awaitable);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        log_line("[checkpoint]", "capture failed task " + std::to_string(task_id) + " ord " +
                                     std::to_string(*user_ordinal) + ": " + failure);
      }
    }
  }

  codex::CodexSendTurn turn;
  turn.task_id = task_id;
  turn.cwd = cwd;
  turn.thread_id = task.codex_thread_id;
  turn.launch = std::move(launch);
  turn.env_vars = std::move(env_vars);
  turn.proxy = proxy;
  turn.parts = parts;
  turn.segments = segments;
  try {
    co_await driver->codex_send_turn(std::move(turn));
  } catch (const std::exception&) {
    try {
      auto c = st.db->lock();
      store::set_task_status(*c, task_id, TaskStatus::kError);
    } catch (...) {
    }
    driver->emit_display(task_id, session::ev::Result{true});
    emit_task_status(app, task_id, TaskStatus::kError);
    throw;
  }
}

codex::CodexLaunch prepare_codex_relay_for_task(dispatch::App& app, state::AppState& st, const store::Task& task) {
  std::vector<store::ModelProvider> rows;
  {
    auto c = st.db->lock();
    rows = store::load_model_providers(*c);
  }
  codex::ensure_codex_relay(app, *st.db, codex::relay_options_from_store(*st.db));
  const codex::CodexRelaySlot::Status relay = codex::codex_relay_status(app);
  codex::CodexLaunch launch = codex::resolve_codex_launch(settings_of(task), rows, relay.port, relay.catalog);
  if (launch.responses_direct) {
    if (auto path = codex::write_codex_direct_catalog(st.data_dir, rows)) launch.model_catalog_json = path->string();
  }
  return launch;
}

namespace {

codex::TransientOptions transient_options(dispatch::App& app, state::AppState& st, const store::Task& task,
                                          std::string cwd) {
  codex::TransientOptions o;
  o.app = &app;
  o.store = *st.db;
  o.guard = app.try_state<platform::OrphanGuard>();
  o.data_dir = st.data_dir;
  o.launch = prepare_codex_relay_for_task(app, st, task);
  o.cwd = std::move(cwd);
  return o;
}

}  // namespace

asio::awaitable<std::string> codex_fork_for_task(dispatch::App& app, state::AppState& st, store::Task task,
                                                 std::string cwd, std::string thread, uint32_t through) {
  co_return co_await codex::codex_fork_thread_transient(transient_options(app, st, task, std::move(cwd)),
                                                        std::move(thread), through);
}

asio::awaitable<void> codex_rollback_for_task(dispatch::App& app, state::AppState& st, store::Task task,
                                              std::string cwd, std::string thread, uint32_t keep) {
  co_await codex::codex_rollback_thread_transient(transient_options(app, st, task, std::move(cwd)),
                                                  std::move(thread), keep);
}

void install_codex(dispatch::App& app, state::AppState& st, session::TaskEventEmitter& emitter) {
  if (app.try_state<codex::CodexDriver>()) return;
  codex::CodexDriverServices s;
  s.app = &app;
  s.store = *st.db;
  s.emitter = &emitter;
  s.guard = app.try_state<platform::OrphanGuard>();
  s.data_dir = st.data_dir;
  auto driver = codex::CodexDriver::create(std::move(s));
  app.manage(driver);
  asio::co_spawn(app.io(), driver->reap_idle_codex_processes(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log_line("[codex]", std::string("idle reaper ended: ") + err.what());
    } catch (...) {
      log_line("[codex]", "idle reaper ended");
    }
  });
}

}  // namespace tw::send
