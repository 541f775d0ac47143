// Hermes's own setting command: its model, carried to the task's live session by the ACP
// driver each time it is given.
#include "drivers/hermes/task_settings.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "store/task_family_config.h"

namespace tw::hermes {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using store::Task;

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(" + Json(*v).dump() + ")" : "None";
}

class HermesSettings : public driver::FamilySettings {
 public:
  void register_commands(dispatch::Dispatcher& d, const driver::SettingSteps& steps) const override {
    auto live = steps.live;
    d.on_async("set_task_hermes_model", [live](dispatch::Args& a) -> dispatch::AsyncBody {
      int64_t id = a.integer("taskId");
      auto model = a.opt_text("model");
      auto provider_id = a.opt_text("providerId");
      auto provider_model = a.opt_text("providerModel");
      auto run = live(a);
      return [=]() -> asio::awaitable<dispatch::Reply> {
        const std::string tag = "[hermes " + std::to_string(id) + "]";
        log_line(tag, "set_task_hermes_model 入参: model=" + debug_opt(model) +
                          " provider_id=" + debug_opt(provider_id) +
                          " provider_model=" + debug_opt(provider_model));
        auto write = [=](store::Conn& c, const Task&) {
          Task after = store::set_hermes_model(c, id, model, provider_id, provider_model);
          log_line(tag, "落库后 hermes_model=" + debug_opt(after.hermes_model));
          return after;
        };
        driver::LiveSetting setting{store::CliKind::kHermes, write, "hermes_model", false};
        co_return co_await run(id, setting);
      };
    });
  }

  void lay_device_new_task(const Json& o, store::NewTaskConfig& n) const override {
    driver::lay_text(o, "hermesModel", n.hermes_model);
    driver::lay_text(o, "hermesProviderId", n.hermes_provider_id);
    driver::lay_text(o, "hermesProviderModel", n.hermes_provider_model);
  }

  // The Hermes model belongs to the row from the start.
  void new_task_provider(store::Conn& c, Task& task, const std::string& provider_id,
                         const std::string& provider_model) const override {
    task = store::set_hermes_model(c, task.id, provider_id + "/" + provider_model, provider_id, provider_model);
  }
  std::vector<ProviderColumns> provider_columns(const Task& t) const override {
    return {{&t.hermes_provider_id, &t.hermes_provider_model}};
  }
  // A Hermes member resumes the session its own column names, which the store's clearing keeps.
  void clear_kept_session(store::Conn& c, int64_t task_id) const override { store::clear_hermes_session_id(c, task_id); }

  void member_config(const store::GroupMember& m, store::NewTaskConfig& c) const override {
    if (!m.provider_id.empty() && !m.model.empty()) c.hermes_model = m.provider_id + "/" + m.model;
    else c.hermes_model = driver::member_text(m.model);
  }
  void apply_member_config(store::Conn& conn, int64_t t, const store::NewTaskConfig& c) const override {
    std::optional<std::string> provider, model;
    if (c.hermes_model) {
      if (size_t slash = c.hermes_model->find('/'); slash != std::string::npos) {
        provider = c.hermes_model->substr(0, slash);
        model = c.hermes_model->substr(slash + 1);
      }
    }
    store::set_hermes_model(conn, t, c.hermes_model, provider, model);
  }
};

}  // namespace

std::shared_ptr<const driver::FamilySettings> task_settings() { return std::make_shared<HermesSettings>(); }

}  // namespace tw::hermes
