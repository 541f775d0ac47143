// dsh's own setting command: its preset, model and permission, carried to the live dsh
// session by the dsh driver.
#include "drivers/dsh/task_settings.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "drivers/driver/driver.h"
#include "store/task_family_config.h"

namespace tw::dsh {
namespace {

namespace asio = boost::asio;
using PushTaskUpdated = std::function<void(dispatch::App&, int64_t)>;

// set_task_dsh_config: the stored settings, then the change carried to the live dsh
// session by the dsh driver, then paired devices told.
asio::awaitable<nlohmann::json> set_task_dsh_config(dispatch::App& app, std::shared_ptr<state::AppState> st,
                                                    PushTaskUpdated push, int64_t task_id,
                                                    std::optional<std::string> preset,
                                                    std::optional<std::string> model,
                                                    std::optional<std::string> permission) {
  store::Task before, after;
  {
    auto c = st->db->lock();
    before = store::get_task(*c, task_id);
    after = store::set_dsh_config(*c, task_id, preset, model, permission);
    store::remember_task_config(*c, task_id);
  }
  if (auto d = driver::find_driver(app, store::CliKind::kDsh)) {
    driver::TaskRef task{task_id, store::CliKind::kDsh};
    co_await d->apply_settings_change(app, *st, task, before, after);
  }
  try {
    push(app, task_id);
  } catch (const std::exception& e) {
    log_line("[dsh " + std::to_string(task_id) + "]", std::string("bridge push failed: ") + e.what());
  }
  co_return nlohmann::json::parse(store::task_to_json(after));
}

class DshSettings : public driver::FamilySettings {
 public:
  void register_commands(dispatch::Dispatcher& d, const driver::SettingSteps& steps) const override {
    PushTaskUpdated push = steps.push_task_updated;
    d.on_async("set_task_dsh_config", [push](dispatch::Args& a) -> dispatch::AsyncBody {
      const int64_t task_id = a.integer("taskId");
      auto preset = a.opt_text("preset");
      auto model = a.opt_text("model");
      auto permission = a.opt_text("permission");
      auto st = a.state_ptr<state::AppState>("state");
      dispatch::App* app = &a.app();
      return [app, st, push, task_id, preset, model, permission]() -> asio::awaitable<nlohmann::json> {
        co_return co_await set_task_dsh_config(*app, st, push, task_id, preset, model, permission);
      };
    });
  }

  void lay_device_new_task(const nlohmann::json& o, store::NewTaskConfig& n) const override {
    driver::lay_text(o, "dshPreset", n.dsh_preset);
    driver::lay_text(o, "dshModel", n.dsh_model);
    driver::lay_text(o, "dshPermission", n.dsh_permission);
  }
};

}  // namespace

std::shared_ptr<const driver::FamilySettings> task_settings() { return std::make_shared<DshSettings>(); }

}  // namespace tw::dsh
