// Pi's own setting command: its provider, model and thinking level, checked by the Pi
// driver before they are written and then handed to it.
#include "drivers/pi/task_settings.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "drivers/driver/driver.h"
#include "store/task_family_config.h"

namespace tw::pi {
namespace {

namespace asio = boost::asio;
using store::Task;
using Json = nlohmann::json;

constexpr std::string_view kDeviceKeys[] = {"piProvider", "piModel", "piThinking"};

class PiSettings : public driver::FamilySettings {
 public:
  void register_commands(dispatch::Dispatcher& d, const driver::SettingSteps& steps) const override {
    auto live = steps.live;
    d.on_async("set_task_pi_config", [live](dispatch::Args& a) -> dispatch::AsyncBody {
      int64_t id = a.integer("taskId");
      auto provider = a.opt_text("provider");
      auto model = a.opt_text("model");
      auto thinking = driver::opt_enum_arg<store::PiThinkingLevel>(a, "thinking");
      dispatch::App* app = &a.app();
      auto run = live(a);
      return [=]() -> asio::awaitable<dispatch::Reply> {
        auto pi = driver::find_driver(*app, store::CliKind::kPi);
        auto write = [=](store::Conn& c, const Task& before) {
          if (provider.has_value() != model.has_value()) {
            throw AppError::invalid("Pi 供应商与模型必须同时设置或同时清空");
          }
          Task proposed = before;
          proposed.pi_provider = provider;
          proposed.pi_model = model;
          proposed.pi_thinking = thinking;
          if (pi) pi->check_settings_change(c, before, proposed);
          return store::set_pi_config(c, id, provider, model, thinking);
        };
        driver::LiveSetting setting{store::CliKind::kPi, write, "", false};
        co_return co_await run(id, setting);
      };
    });
  }

  void device_task_fields(const Task& t, Json& j) const override {
    j["piProvider"] = driver::opt_json(t.pi_provider);
    j["piModel"] = driver::opt_json(t.pi_model);
    j["piThinking"] = driver::opt_json(driver::opt_wire(t.pi_thinking));
  }
  void device_new_task_defaults(const store::NewTaskConfig& n, Json& d) const override {
    d["piProvider"] = driver::opt_json(n.pi_provider);
    d["piModel"] = driver::opt_json(n.pi_model);
    d["piThinking"] = driver::opt_json(driver::opt_wire(n.pi_thinking));
  }
  void lay_device_new_task(const Json& o, store::NewTaskConfig& n) const override {
    driver::lay_text(o, "piProvider", n.pi_provider);
    driver::lay_text(o, "piModel", n.pi_model);
    driver::lay_enum(o, "piThinking", n.pi_thinking);
  }
  void apply_device_patch(store::Conn& c, int64_t id, const Json& p) const override {
    if (!driver::json_touches(p, kDeviceKeys)) return;
    Task t = store::get_task(c, id);
    std::optional<store::PiThinkingLevel> thinking = t.pi_thinking;
    if (driver::json_has(p, "piThinking")) thinking = driver::read_enum_key<store::PiThinkingLevel>(p, "piThinking");
    store::set_pi_config(c, id, driver::read_text_key_or(p, "piProvider", t.pi_provider),
                         driver::read_text_key_or(p, "piModel", t.pi_model), thinking);
    driver::remember_quietly(c, id);
  }

  // The driver launches from the task's own Pi pair, which it needs whole.
  void member_config(const store::GroupMember& m, store::NewTaskConfig& c) const override {
    FamilySettings::member_config(m, c);
    if (!m.provider_id.empty() && !m.model.empty()) {
      c.pi_provider = m.provider_id;
      c.pi_model = m.model;
    }
  }
  void apply_member_config(store::Conn& conn, int64_t t, const store::NewTaskConfig& c) const override {
    store::set_pi_config(conn, t, c.pi_provider, c.pi_model, std::nullopt);
  }
};

}  // namespace

std::shared_ptr<const driver::FamilySettings> task_settings() { return std::make_shared<PiSettings>(); }

}  // namespace tw::pi
