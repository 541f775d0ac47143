// Kimi Code's set-up: its agent registered on the ACP driver with what the Kimi room lends
// the driver, and the plugin and palette hooks that need the driver.
#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/kimi/kimi.h"
#include "store/tasks.h"

namespace tw::kimi {

KimiAgent::KimiAgent(std::function<bool()> logged_in) : acp::AcpAgent(kimi_profile(logged_in)), logged_in(logged_in) {}

void install(dispatch::App& app, std::function<bool()> logged_in) {
  auto driver = acp::install_family(app, std::make_shared<KimiAgent>(std::move(logged_in)));
  if (!driver) return;
  // Every ACP agent's launch has followed Kimi Code's MCP files and plugin registry.
  driver->set_launch_digests({kimi_mcp_fingerprint, kimi_plugins_digest});
  auto st = app.try_state<state::AppState>();
  if (!st || !st->db) return;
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
