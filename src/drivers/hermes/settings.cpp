// A Hermes task's model carried to its agent: Hermes' own record of the session is pointed
// at the provider's model, then the process ends, so the next send starts one that loads
// the session under it.
#include <algorithm>

#include <boost/asio/awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/hermes/cli.h"
#include "drivers/hermes/hermes.h"
#include "drivers/launch/cli_path.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

namespace tw::hermes {

namespace asio = boost::asio;

namespace {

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
    hermes_set_session_model(cli_path::cli_config_home(hermes::kHermesCli) / "state.db", session_id,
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
  } catch (const AppError& e) {
    log_line(tag, std::string("task unreadable, its session model left as it is: ") + e.what());
  }
  if (!t || !t->hermes_session_id) return;
  bool switched = false;
  try {
    switched = switch_hermes_session_model(*g, id, *t->hermes_session_id, store::load_model_providers(*g));
  } catch (const AppError& e) {
    log_line(tag, std::string("session model not switched in place: ") + e.what());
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

asio::awaitable<void> HermesAgent::apply_setting_given(dispatch::App& app, state::AppState& st, driver::TaskRef task,
                                                       std::string setting, store::Task before, store::Task after) {
  if (setting == "hermes_model") {
    point_hermes_session_at_model(st, task.task_id);
    co_await restart(app, st, task.task_id);
  } else {
    co_await apply_settings_change(app, st, task, before, after);
  }
}

}  // namespace tw::hermes
