// Kimi Code's own settings on a task row: its setting commands, each carried to the task's
// live session by the ACP driver, and the settings its launch starts with.
#include "drivers/kimi/task_settings.h"

#include <boost/asio/awaitable.hpp>

#include "drivers/kimi/kimi.h"
#include "store/task_family_config.h"

namespace tw::kimi {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using store::Task;
using T = store::Task;
using store::NewTaskConfig;
using driver::opt_json;

constexpr std::string_view kDeviceKeys[] = {"kimiModel", "kimiMode", "kimiThinking"};

// A task row and the new-task default hold the same columns.
template <class Row>
void put_device_keys(const Row& r, Json& j) {
  j["kimiModel"] = opt_json(r.kimi_model);
  j["kimiMode"] = opt_json(r.kimi_mode);
  j["kimiThinking"] = opt_json(r.kimi_thinking);
}

class KimiSettings : public driver::FamilySettings {
 public:
  void register_commands(dispatch::Dispatcher& d, const driver::SettingSteps& steps) const override {
    d.on_async("get_kimi_config_options", [](dispatch::Args& a) -> dispatch::AsyncBody {
      int64_t id = a.integer("taskId");
      dispatch::App* app = &a.app();
      return [=]() -> asio::awaitable<dispatch::Reply> {
        auto d = driver::find_driver(*app, store::CliKind::kKimi);
        if (!d) co_return Json();
        driver::TaskRef task{id, store::CliKind::kKimi};
        std::optional<Json> options = co_await d->live_config_options(*app, task);
        co_return options ? *options : Json();
      };
    });

    auto live = steps.live;
    d.on_async("update_task_kimi_mode", [live](dispatch::Args& a) -> dispatch::AsyncBody {
      int64_t id = a.integer("taskId");
      auto mode = a.opt_text("mode");
      auto run = live(a);
      return [=]() -> asio::awaitable<dispatch::Reply> {
        // The old row too: the driver is handed both, and sends a mode given again.
        driver::LiveSetting s{store::CliKind::kKimi,
                              [id, mode](store::Conn& c, const Task&) { return store::set_kimi_mode(c, id, mode); },
                              "kimi_mode", false};
        co_return co_await run(id, s);
      };
    });

    d.on_async("update_task_kimi_thinking", [live](dispatch::Args& a) -> dispatch::AsyncBody {
      int64_t id = a.integer("taskId");
      auto thinking = a.opt_text("thinking");
      auto run = live(a);
      return [=]() -> asio::awaitable<dispatch::Reply> {
        driver::LiveSetting s{store::CliKind::kKimi,
                              [id, thinking](store::Conn& c, const Task&) { return store::set_kimi_thinking(c, id, thinking); },
                              "", true};
        co_return co_await run(id, s);
      };
    });

    d.on_async("update_task_kimi_model", [live](dispatch::Args& a) -> dispatch::AsyncBody {
      int64_t id = a.integer("taskId");
      auto model = a.opt_text("model");
      auto run = live(a);
      return [=]() -> asio::awaitable<dispatch::Reply> {
        std::optional<std::string> normalized;
        if (model) normalized = normalize_kimi_model_id(*model);
        driver::LiveSetting s{store::CliKind::kKimi,
                              [id, normalized](store::Conn& c, const Task&) { return store::set_kimi_model(c, id, normalized); },
                              "kimi_model", true};
        co_return co_await run(id, s);
      };
    });
  }
  bool launch_settings_differ(const Task& a, const Task& b) const override {
    return driver::any_differs(a, b, &T::kimi_model, &T::kimi_thinking);
  }

  void device_task_fields(const Task& t, Json& j) const override { put_device_keys(t, j); }
  void device_new_task_defaults(const NewTaskConfig& n, Json& d) const override { put_device_keys(n, d); }
  void lay_device_new_task(const Json& o, NewTaskConfig& n) const override {
    driver::lay_text(o, "kimiModel", n.kimi_model);
    driver::lay_text(o, "kimiMode", n.kimi_mode);
    driver::lay_text(o, "kimiThinking", n.kimi_thinking);
  }
  void apply_device_patch(store::Conn& c, int64_t id, const Json& p) const override {
    using driver::json_has;
    using driver::read_text_key_or;
    if (!driver::json_touches(p, kDeviceKeys)) return;
    store::get_task(c, id);
    if (json_has(p, "kimiModel")) store::set_kimi_model(c, id, read_text_key_or(p, "kimiModel", std::nullopt));
    if (json_has(p, "kimiMode")) store::set_kimi_mode(c, id, read_text_key_or(p, "kimiMode", std::nullopt));
    if (json_has(p, "kimiThinking")) store::set_kimi_thinking(c, id, read_text_key_or(p, "kimiThinking", std::nullopt));
    driver::remember_quietly(c, id);
  }

  // The mode is carried each time a device names it, as the window's own mode command does.
  std::vector<std::string> device_given_settings(const Json& patch) const override {
    if (driver::json_has(patch, "kimiMode")) return {"kimi_mode"};
    return {};
  }
  bool holds_session(const Task& t) const override { return t.kimi_session_id.has_value(); }
  void open_for_chat(NewTaskConfig& c) const override { c.kimi_mode = "auto"; }

  void member_config(const store::GroupMember& m, NewTaskConfig& c) const override {
    if (!m.provider_id.empty() && !m.model.empty()) c.kimi_model = "provider:" + m.provider_id + ":" + m.model;
    else c.kimi_model = driver::member_text(m.model);
    if (driver::member_choice(m.permission_mode, {"default", "plan", "auto", "yolo"})) c.kimi_mode = m.permission_mode;
  }
  void apply_member_config(store::Conn& conn, int64_t t, const NewTaskConfig& c) const override {
    store::set_kimi_config(conn, t, c.kimi_model, c.kimi_mode, std::nullopt);
  }
};

}  // namespace

std::shared_ptr<const driver::FamilySettings> task_settings() { return std::make_shared<KimiSettings>(); }

}  // namespace tw::kimi
