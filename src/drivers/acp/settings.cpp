// A Kimi Code or Hermes task's settings carried to its live agent. A setting the live
// session can take is sent as session/set_config_option; anything else, and anything the
// session refuses, ends the process, so the next send starts one with the stored settings.
#include <algorithm>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/acp/acp.h"
#include "drivers/hermes/hermes.h"
#include "drivers/launch/cli_path.h"
#include "drivers/launch/provider_lookup.h"

namespace tw::acp {

namespace asio = boost::asio;

namespace {

// Ends the task's process and drops its open permission prompts. A failure to end it is
// only logged.
asio::awaitable<void> restart(dispatch::App& app, state::AppState& st, int64_t id) {
  if (auto agents = app.try_state<AcpDriver>()) {
    std::string failure;
    try {
      co_await agents->stop_acp_process(id);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) log_line("[config]", "task " + std::to_string(id) + ": " + failure);
  }
  std::lock_guard lock(st.acp_pending_permissions.mu);
  st.acp_pending_permissions.map.erase(id);
}

// Applied unless the session answered otherwise; a failed write counts as not applied.
asio::awaitable<bool> try_set_option(dispatch::App& app, int64_t id, std::string_view config_id,
                                     std::string_view value) {
  auto agents = app.try_state<AcpDriver>();
  if (!agents) co_return true;
  bool applied = false;
  std::string failure;
  try {
    std::string key(config_id), text(value);
    applied = co_await agents->acp_set_config_option(id, std::move(key), std::move(text));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log_line("[config]", "task " + std::to_string(id) + ": " + failure);
  co_return applied;
}

// "provider:<id>:<model>" with a non-empty id.
bool is_provider_ref(const std::optional<std::string>& model) {
  return model && provider_lookup::parse_provider_model_ref(*model).first.has_value();
}

// Points Hermes' record of the task's session at the task's provider model; false when
// anything needed is missing or Hermes refuses.
bool switch_hermes_session_model(store::Conn& c, int64_t id, const std::string& session_id,
                                 const std::vector<store::ModelProvider>& providers) {
  store::Task t;
  try {
    t = store::get_task(c, id);
  } catch (const AppError&) {
    return false;
  }
  if (!t.hermes_provider_id || !t.hermes_provider_model) return false;
  auto it = std::find_if(providers.begin(), providers.end(),
                         [&](const store::ModelProvider& p) { return p.id == *t.hermes_provider_id; });
  if (it == providers.end()) return false;
  try {
    hermes::hermes_set_session_model(cli_path::cli_config_home("hermes") / "state.db", session_id,
                                     it->openai_base_url, *t.hermes_provider_model);
    return true;
  } catch (const std::exception& e) {
    log_line("[hermes " + std::to_string(id) + "]", e.what());
    return false;
  }
}

// The session keeps its history under the new model when Hermes' record of it can be
// changed; otherwise it is given up, and the next send opens one with the config's model.
void point_hermes_session_at_model(state::AppState& st, int64_t id) {
  const std::string tag = "[hermes " + std::to_string(id) + "]";
  auto g = st.db->lock();
  std::optional<store::Task> t;
  try {
    t = store::get_task(*g, id);
  } catch (const AppError&) {
  }
  if (!t || !t->hermes_session_id) return;
  bool switched = false;
  try {
    switched = switch_hermes_session_model(*g, id, *t->hermes_session_id, store::load_model_providers(*g));
  } catch (const AppError&) {
  }
  if (switched) return;
  log_line(tag, "会话模型更新失败,回退清会话(下次 send 新会话用 config 模型)");
  try {
    store::clear_hermes_session_id(*g, id);
  } catch (const AppError& e) {
    log_line(tag, e.what());
  }
}

}  // namespace

asio::awaitable<void> AcpAgent::apply_settings_change(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                                      store::Task before, store::Task after) {
  if (before.kimi_thinking != after.kimi_thinking) co_await restart(app, st, task.task_id);
}

asio::awaitable<void> AcpAgent::apply_setting_given(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                                    std::string setting, store::Task before, store::Task after) {
  const int64_t id = task.task_id;
  if (setting == "kimi_mode") {
    if (after.kimi_mode && !co_await try_set_option(app, id, "mode", *after.kimi_mode)) co_await restart(app, st, id);
  } else if (setting == "kimi_model") {
    // A provider's model reaches Kimi Code only through its launch environment.
    if (is_provider_ref(before.kimi_model) || is_provider_ref(after.kimi_model)) {
      co_await restart(app, st, id);
    } else if (after.kimi_model && !co_await try_set_option(app, id, "model", *after.kimi_model)) {
      co_await restart(app, st, id);
    }
  } else if (setting == "hermes_model") {
    point_hermes_session_at_model(st, id);
    co_await restart(app, st, id);
  } else {
    co_await apply_settings_change(app, st, task, before, after);
  }
}

asio::awaitable<std::optional<Json>> AcpAgent::live_config_options(dispatch::App& app, driver::TaskRef task) {
  auto agents = app.try_state<AcpDriver>();
  if (!agents) co_return std::nullopt;
  co_return agents->acp_get_config_options(task.task_id);
}

}  // namespace tw::acp
