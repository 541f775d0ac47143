// One Codex turn: the launch (own login, a provider's Responses URL, or the relay), its
// pins and direct catalog, the checkpoint, then the turn handed to the process driver;
// and the set-up that creates that driver.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/agent_io/checkpoint.h"
#include "drivers/agent_io/turn.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/relay_settings.h"
#include "drivers/launch/launch.h"
#include "drivers/launch/provider_lookup.h"
#include "store/task_family_config.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::codex {

namespace asio = boost::asio;
using Json = nlohmann::json;
using store::TaskStatus;

namespace {

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : std::string("None");
}

// The provider a turn reaches and the address its model calls go to: the Responses
// endpoint Codex calls itself, or through the relay the provider's Chat Completions one.
std::optional<CodexProviderLabel> provider_label(const store::ModelProvider* provider, const CodexLaunch& launch) {
  if (!provider) return std::nullopt;
  CodexProviderLabel label;
  label.name = provider->name;
  if (launch.relay_mode) {
    label.address = chat_completions_url(store::trim_unicode(provider->openai_base_url));
  } else if (launch.base_url) {
    std::string base = *launch.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    label.address = base + "/responses";
  }
  return label;
}

}  // namespace

CodexTaskSettings settings_of(const store::Task& task) {
  CodexTaskSettings s;
  s.codex_model = task.codex_model;
  s.codex_provider_id = task.codex_provider_id;
  s.codex_provider_model = task.codex_provider_model;
  s.codex_effort = task.codex_effort;
  s.codex_approval = task.codex_approval;
  if (!task.codex_relay_pinned_model.empty()) s.codex_relay_pinned_model = task.codex_relay_pinned_model;
  if (!task.codex_relay_placeholder.empty()) s.codex_relay_placeholder = task.codex_relay_placeholder;
  return s;
}

asio::awaitable<void> CodexAgent::send_turn(dispatch::App& app, state::AppState& st, driver::TaskRef ref,
                                            const std::vector<session::MessagePart>& parts,
                                            const std::vector<session::DisplaySegment>& segments,
                                            std::optional<uint32_t> user_ordinal) {
  const int64_t task_id = ref.task_id;
  auto driver = app.try_state<CodexDriver>();
  if (!driver) throw AppError::internal("Codex 驱动未启动");
  ensure_codex_relay(app, *st.db, relay_options_from_store(*st.db));
  const CodexRelaySlot::Status relay = codex_relay_status(app);
  const std::optional<uint16_t> relay_port = relay.port;
  const std::vector<std::string>& relay_catalog = relay.catalog;

  store::Task task;
  std::string cwd;
  CodexLaunch launch;
  std::optional<ProxySettings> proxy;
  std::vector<store::EnvVar> env_vars;
  std::vector<store::ModelProvider> rows;
  // A failure before the turn reached the driver leaves the status as it was before the
  // send (running, which no turn backs, becomes idle), in the store and in the window.
  agent_io::RunningMark mark(*st.db, app.events(), task_id, agent_io::RunningBefore::kBecomesIdle, "[send]",
                             agent_io::RestoreNotice::kAlways);
  {
    auto c = st.db->lock();
    task = store::get_task(*c, task_id);
    std::optional<std::string> workspace_path;
    for (auto& w : store::list_workspaces(*c)) {
      if (w.id == task.workspace_id) workspace_path = std::move(w.path);
    }
    if (!workspace_path) throw AppError::not_found("workspace");
    mark.mark(*c, task.status);
    store::touch_task_activity(*c, task_id);
    rows = store::load_model_providers(*c);
    env_vars = store::get_env_vars(*c);
    launch = resolve_codex_launch(settings_of(task), rows, relay_port, relay_catalog);
    if (launch.pin_model && launch.model &&
        (*launch.pin_model != task.codex_relay_pinned_model || *launch.model != task.codex_relay_placeholder)) {
      store::set_codex_relay_pins(*c, task_id, *launch.pin_model, *launch.model);
    }
    cwd = task.worktree_path ? *task.worktree_path : *workspace_path;
  }
  // The global proxy is read outside the store lock.
  std::optional<ProxySettings> global = send::global_proxy_for_send(app);
  const store::ModelProvider* provider = provider_lookup::find_enabled_provider(rows, task.codex_provider_id);
  proxy = send::provider_proxy_env(rows, provider, "codex-oauth", global);
  std::optional<CodexProviderLabel> label = provider_label(provider, launch);

  if (launch.responses_direct) {
    if (auto path = write_codex_direct_catalog(st.data_dir, rows)) launch.model_catalog_json = path->string();
  }
  if (launch.mismatch) {
    try {
      app.events().emit("codex/relay-model-mismatch", Json{{"taskId", task_id},
                                                           {"providerName", launch.mismatch->provider_name},
                                                           {"requestedModel", launch.mismatch->requested_model},
                                                           {"actualModel", launch.mismatch->actual_model}});
    } catch (const std::exception& e) {
      log_line("[codex]", std::string("codex/relay-model-mismatch not sent: ") + e.what());
    }
  }
  log_line("[codex " + std::to_string(task_id) + "]",
           "启动配置: 中转端口=" + std::string(relay_port ? "Some(" + std::to_string(*relay_port) + ")" : "None") +
               " base_url=" + debug_opt(launch.base_url) + " model=" + debug_opt(launch.model) +
               " 中转模式=" + (launch.relay_mode ? "true" : "false") +
               " responses直连=" + (launch.responses_direct ? "true" : "false") +
               " thread_id=" + debug_opt(task.codex_thread_id));

  // From here a failure ends the turn in error.
  mark.show();
  mark.hand_over();
  co_await agent_io::capture_send_checkpoint(app, *st.db, st.data_dir, task_id, cwd, user_ordinal);

  CodexSendTurn turn;
  turn.task_id = task_id;
  turn.cwd = cwd;
  turn.thread_id = task.codex_thread_id;
  turn.launch = std::move(launch);
  turn.env_vars = std::move(env_vars);
  turn.proxy = proxy;
  turn.parts = parts;
  turn.segments = segments;
  turn.provider = std::move(label);
  turn.user_ordinal = user_ordinal;
  try {
    co_await driver->codex_send_turn(std::move(turn));
  } catch (const std::exception&) {
    agent_io::fail_shown_send(*st.db, app.events(), task_id,
                              [&] { driver->emit_display(task_id, session::ev::Result{true}); },
                              app.io().get_executor());
    throw;
  }
}

void CodexAgent::mcp_servers_changed(dispatch::App& app, store::CliKind family) {
  if (family != store::CliKind::kCodex) return;
  if (auto driver = app.try_state<CodexDriver>()) driver->mark_mcp_servers_stale();
}

CodexLaunch prepare_codex_relay_for_task(dispatch::App& app, state::AppState& st, const store::Task& task) {
  std::vector<store::ModelProvider> rows;
  {
    auto c = st.db->lock();
    rows = store::load_model_providers(*c);
  }
  ensure_codex_relay(app, *st.db, relay_options_from_store(*st.db));
  const CodexRelaySlot::Status relay = codex_relay_status(app);
  CodexLaunch launch = resolve_codex_launch(settings_of(task), rows, relay.port, relay.catalog);
  if (launch.responses_direct) {
    if (auto path = write_codex_direct_catalog(st.data_dir, rows)) launch.model_catalog_json = path->string();
  }
  return launch;
}

void install(dispatch::App& app) {
  driver::registry(app).add(store::CliKind::kCodex, std::make_shared<CodexAgent>());
  if (app.try_state<CodexDriver>()) return;
  auto st = app.try_state<state::AppState>();
  auto emitter = app.try_state<session::TaskEventEmitter>();
  if (!st || !st->db || !emitter) return;
  CodexDriverServices s;
  s.app = &app;
  s.store = *st->db;
  s.emitter = emitter.get();
  s.guard = app.try_state<platform::OrphanGuard>();
  s.data_dir = st->data_dir;
  // A skill picked in the palette goes to Codex as a skill item, not as "/name" text.
  s.list_skills = [](const std::string& cwd) {
    auto index = index_codex_skills(list_codex_skills(std::filesystem::path(cwd)));
    return SkillIndex(index.begin(), index.end());
  };
  auto driver = CodexDriver::create(std::move(s));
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

boost::asio::awaitable<void> CodexAgent::apply_settings_change(dispatch::App&, state::AppState&,
                                                               driver::TaskRef, store::Task,
                                                               store::Task) {
  co_return;
}

}  // namespace tw::codex
