// Codex's own settings on a task row: its setting commands, and the settings its launch
// starts with.
#include "drivers/codex/task_settings.h"

#include <nlohmann/json.hpp>
#include "store/task_family_config.h"

namespace tw::codex {
namespace {

using store::Conn;
using store::Task;
using T = store::Task;
using WriteStep = std::function<Task(Conn&)>;
using Json = nlohmann::json;
using store::NewTaskConfig;
using store::to_wire;
using driver::opt_json;

constexpr std::string_view kDeviceSettings[] = {"codexEffort", "codexApproval"};
constexpr std::string_view kDeviceModel[] = {"codexModel", "codexProviderId", "codexProviderModel"};

// A task row and the new-task default hold the same columns.
template <class Row>
void put_device_keys(const Row& r, Json& j) {
  j["codexEffort"] = to_wire(r.codex_effort);
  j["codexApproval"] = to_wire(r.codex_approval);
  j["codexModel"] = opt_json(r.codex_model);
  j["codexProviderId"] = opt_json(r.codex_provider_id);
  j["codexProviderModel"] = opt_json(r.codex_provider_model);
}

class CodexSettings : public driver::FamilySettings {
 public:
  // Each writes Codex's columns whatever the task's family.
  void register_commands(dispatch::Dispatcher& d, const driver::SettingSteps& steps) const override {
    steps.setter(d, "update_task_codex_model", true, driver::model_with_provider(store::set_codex_model));
    steps.setter(d, "update_task_codex_config", true, [](dispatch::Args& a, int64_t id) -> WriteStep {
      auto effort = driver::enum_arg<store::CodexEffort>(a, "effort");
      auto approval = driver::enum_arg<store::CodexApproval>(a, "approval");
      return [=](Conn& c) { return store::set_codex_config(c, id, effort, approval); };
    });
  }
  bool launch_settings_differ(const Task& a, const Task& b) const override {
    return driver::any_differs(a, b, &T::codex_model, &T::codex_provider_id, &T::codex_provider_model) ||
           driver::any_differs(a, b, &T::codex_effort) || driver::any_differs(a, b, &T::codex_approval);
  }

  void device_task_fields(const Task& t, Json& j) const override { put_device_keys(t, j); }
  void device_new_task_defaults(const NewTaskConfig& n, Json& d) const override { put_device_keys(n, d); }
  void lay_device_new_task(const Json& o, NewTaskConfig& n) const override {
    driver::lay_enum(o, "codexEffort", n.codex_effort);
    driver::lay_enum(o, "codexApproval", n.codex_approval);
    driver::lay_text(o, "codexModel", n.codex_model);
    driver::lay_text(o, "codexProviderId", n.codex_provider_id);
    driver::lay_text(o, "codexProviderModel", n.codex_provider_model);
  }
  void apply_device_patch(Conn& c, int64_t id, const Json& p) const override {
    using driver::read_enum_key;
    using driver::read_text_key_or;
    Task t;
    if (driver::json_touches(p, kDeviceSettings)) {
      t = store::get_task(c, id);
      store::set_codex_config(c, id, read_enum_key<store::CodexEffort>(p, "codexEffort").value_or(t.codex_effort),
                              read_enum_key<store::CodexApproval>(p, "codexApproval").value_or(t.codex_approval));
    }
    if (driver::json_touches(p, kDeviceModel)) {
      t = store::get_task(c, id);
      store::set_codex_model(c, id, read_text_key_or(p, "codexModel", t.codex_model),
                             read_text_key_or(p, "codexProviderId", t.codex_provider_id),
                             read_text_key_or(p, "codexProviderModel", t.codex_provider_model));
    }
    if (driver::json_touches(p, kDeviceSettings) || driver::json_touches(p, kDeviceModel)) driver::remember_quietly(c, id);
  }

  std::vector<ProviderColumns> provider_columns(const Task& t) const override {
    return {{&t.codex_provider_id, &t.codex_provider_model}};
  }
  bool holds_session(const Task& t) const override { return t.codex_thread_id.has_value(); }
  void open_for_chat(NewTaskConfig& c) const override { c.codex_approval = store::CodexApproval::kFullAccess; }

  void member_config(const store::GroupMember& m, NewTaskConfig& c) const override {
    driver::parse_member_text(m.permission_mode, c.codex_approval);
    c.codex_model = driver::member_text(m.model);
    driver::parse_member_text(m.effort, c.codex_effort);
    if (auto p = driver::member_text(m.provider_id)) {
      c.codex_provider_id = p;
      c.codex_provider_model = driver::member_text(m.model);
    }
  }
  void apply_member_config(Conn& conn, int64_t t, const NewTaskConfig& c) const override {
    store::set_codex_config(conn, t, c.codex_effort, c.codex_approval);
    store::set_codex_model(conn, t, c.codex_model, c.codex_provider_id, c.codex_provider_model);
  }
};

}  // namespace

std::shared_ptr<const driver::FamilySettings> task_settings() { return std::make_shared<CodexSettings>(); }

}  // namespace tw::codex
