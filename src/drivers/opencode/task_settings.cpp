// OpenCode's own settings on a task row: its setting commands, and the settings its launch
// starts with.
#include "drivers/opencode/task_settings.h"

#include <nlohmann/json.hpp>
#include "store/task_family_config.h"

namespace tw::opencode {
namespace {

using store::Conn;
using store::Task;
using T = store::Task;
using WriteStep = std::function<Task(Conn&)>;
using Json = nlohmann::json;
using store::NewTaskConfig;
using store::to_wire;
using driver::opt_json;

constexpr std::string_view kDeviceModel[] = {"opencodeModel", "opencodeProviderId", "opencodeProviderModel"};
constexpr std::string_view kDeviceRemember[] = {"opencodeModel", "opencodeProviderId", "opencodeProviderModel",
                                                "opencodePermission", "opencodeEffort"};

// A task row and the new-task default hold the same columns.
template <class Row>
void put_device_keys(const Row& r, Json& j) {
  j["opencodeModel"] = opt_json(r.opencode_model);
  j["opencodeProviderId"] = opt_json(r.opencode_provider_id);
  j["opencodeProviderModel"] = opt_json(r.opencode_provider_model);
  j["opencodePermission"] = opt_json(r.opencode_permission);
  j["opencodeEffort"] = to_wire(r.opencode_effort);
}

class OpencodeSettings : public driver::FamilySettings {
 public:
  // Each writes OpenCode's columns whatever the task's family.
  void register_commands(dispatch::Dispatcher& d, const driver::SettingSteps& steps) const override {
    steps.setter(d, "update_task_opencode_model", true, driver::model_with_provider(store::set_opencode_model));
    steps.setter(d, "update_task_opencode_effort", false, [](dispatch::Args& a, int64_t id) -> WriteStep {
      auto effort = driver::enum_arg<store::OpencodeEffort>(a, "effort");
      return [=](Conn& c) { return store::set_opencode_effort(c, id, effort); };
    });
    steps.setter(d, "update_task_opencode_permission", false, [](dispatch::Args& a, int64_t id) -> WriteStep {
      auto permission = a.opt_text("permission");
      return [=](Conn& c) { return store::update_opencode_permission(c, id, permission); };
    });
  }
  bool launch_settings_differ(const Task& a, const Task& b) const override {
    return driver::any_differs(a, b, &T::opencode_model, &T::opencode_provider_id, &T::opencode_provider_model);
  }

  void device_task_fields(const Task& t, Json& j) const override { put_device_keys(t, j); }
  void device_new_task_defaults(const NewTaskConfig& n, Json& d) const override { put_device_keys(n, d); }
  void lay_device_new_task(const Json& o, NewTaskConfig& n) const override {
    driver::lay_text(o, "opencodeModel", n.opencode_model);
    driver::lay_text(o, "opencodeProviderId", n.opencode_provider_id);
    driver::lay_text(o, "opencodeProviderModel", n.opencode_provider_model);
    driver::lay_text(o, "opencodePermission", n.opencode_permission);
    driver::lay_enum(o, "opencodeEffort", n.opencode_effort);
  }
  void apply_device_patch(Conn& c, int64_t id, const Json& p) const override {
    using driver::read_text_key_or;
    Task t;
    if (driver::json_has(p, "opencodePermission")) {
      store::get_task(c, id);
      store::update_opencode_permission(c, id, read_text_key_or(p, "opencodePermission", std::nullopt));
    }
    if (driver::json_has(p, "opencodeEffort")) {
      t = store::get_task(c, id);
      store::set_opencode_effort(
          c, id, driver::read_enum_key<store::OpencodeEffort>(p, "opencodeEffort").value_or(t.opencode_effort));
    }
    if (driver::json_touches(p, kDeviceModel)) {
      t = store::get_task(c, id);
      store::set_opencode_model(c, id, read_text_key_or(p, "opencodeModel", t.opencode_model),
                                read_text_key_or(p, "opencodeProviderId", t.opencode_provider_id),
                                read_text_key_or(p, "opencodeProviderModel", t.opencode_provider_model));
    }
    if (driver::json_touches(p, kDeviceRemember)) driver::remember_quietly(c, id);
  }

  std::vector<ProviderColumns> provider_columns(const Task& t) const override {
    return {{&t.opencode_provider_id, &t.opencode_provider_model}};
  }
  bool holds_session(const Task& t) const override { return t.opencode_session_id.has_value(); }
  void open_for_chat(NewTaskConfig& c) const override { c.opencode_permission = "auto"; }

  void member_config(const store::GroupMember& m, NewTaskConfig& c) const override {
    c.opencode_model = driver::member_text(m.model);
    driver::parse_member_text(m.effort, c.opencode_effort);
    if (driver::member_choice(m.permission_mode, {"ask", "auto"})) c.opencode_permission = m.permission_mode;
    if (auto p = driver::member_text(m.provider_id)) {
      c.opencode_provider_id = p;
      c.opencode_provider_model = driver::member_text(m.model);
    }
  }
  void apply_member_config(Conn& conn, int64_t t, const NewTaskConfig& c) const override {
    store::set_opencode_model(conn, t, c.opencode_model, c.opencode_provider_id, c.opencode_provider_model);
    store::set_opencode_permission(conn, t, c.opencode_permission);
    store::set_opencode_effort(conn, t, c.opencode_effort);
  }
};

}  // namespace

std::shared_ptr<const driver::FamilySettings> task_settings() { return std::make_shared<OpencodeSettings>(); }

}  // namespace tw::opencode
