// Kimi Code's set-up: its agent registered on the ACP driver, with what the Kimi room lends
// the driver, and the plugin and palette hooks that need the driver.
#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/kimi/kimi.h"

namespace tw::kimi {

namespace {

// What the driver reads from Kimi Code's own files and login.
acp::AcpFamilyServices lent_services(std::function<bool()> logged_in) {
  acp::AcpFamilyServices lent;
  lent.ready = logged_in ? std::move(logged_in) : std::function<bool()>([] { return false; });
  lent.launch_env = [](const std::vector<store::ModelProvider>& providers, const std::optional<std::string>& model,
                       const std::optional<std::string>& thinking, int64_t task_id) {
    return kimi_launch_env(providers, model, thinking, task_id);
  };
  lent.last_usage = [](const std::string& session_id) -> std::optional<session::Usage> {
    auto dir = read_kimi_session_index(session_id);
    if (!dir) return std::nullopt;
    return read_last_kimi_usage(*dir);
  };
  lent.log_error_since = [](std::optional<std::chrono::system_clock::time_point> since) {
    return kimi_log_error_since(since);
  };
  return lent;
}

}  // namespace

void install(dispatch::App& app, std::function<bool()> logged_in) {
  auto agent = std::make_shared<KimiAgent>();
  agent->logged_in = logged_in;
  auto driver = acp::install_family(app, acp::AcpFamily::kKimi, agent, lent_services(std::move(logged_in)));
  auto st = app.try_state<state::AppState>();
  if (!driver || !st || !st->db) return;
  driver->set_background_tasks([app = &app, store = *st->db](acp::AcpProcessView view) {
    return make_kimi_bg_tasks(*app, store, std::move(view));
  });

  // Kimi Code's plugin changes restart its agents; its palette lists what Kimi Code tasks
  // advertised.
  std::weak_ptr<acp::AcpDriver> weak = driver;
  set_stop_all_acp_processes([weak] {
    if (auto d = weak.lock()) d->stop_all_acp_processes();
  });
  std::weak_ptr<store::StoreHandle> db = st->db;
  set_kimi_advertised_commands_source([weak, db] {
    std::vector<AdvertisedCommands> out;
    auto d = weak.lock();
    auto handle = db.lock();
    if (!d || !handle) return out;
    for (auto& [task_id, commands] : d->all_agent_commands()) {
      std::optional<store::CliKind> kind;
      try {
        kind = store::get_task(*handle->lock(), task_id).cli_kind;
      } catch (const std::exception&) {
        continue;  // a task deleted meanwhile advertises nothing
      }
      out.push_back({std::string(store::to_wire(*kind)), std::move(commands)});
    }
    return out;
  });
}

}  // namespace tw::kimi
