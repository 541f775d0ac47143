// Claude Code's and Qoder's own settings on a task row: Qoder's setting commands, and the
// settings each CLI's launch starts with.
#include "drivers/claude/task_settings.h"

#include <nlohmann/json.hpp>
#include "store/task_family_config.h"

namespace tw::claude {
namespace {

using store::Conn;
using store::Task;
using T = store::Task;
using WriteStep = std::function<Task(Conn&)>;
using Json = nlohmann::json;
using store::NewTaskConfig;
using store::to_wire;

constexpr std::string_view kQoderDeviceKeys[] = {"qoderModel", "qoderEffort", "qoderPermission", "qoderContextWindow"};

// A device's context window as the column holds it: a signed 64-bit integer, so a larger
// count cannot be kept.
std::optional<int64_t> device_context_window(const Json* v) {
  if (auto w = driver::read_context_window(v); w && *w <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(*w);
  return std::nullopt;
}

class ClaudeSettings : public driver::FamilySettings {
 public:
  bool launch_settings_differ(const Task& a, const Task& b) const override {
    return driver::any_differs(a, b, &T::model, &T::effort, &T::permission_mode) ||
           driver::any_differs(a, b, &T::provider_id, &T::provider_model);
  }
  bool holds_session(const Task& t) const override { return t.claude_session_id.has_value(); }
};

class QoderSettings : public driver::FamilySettings {
 public:
  // Each writes Qoder's columns whatever the task's family.
  void register_commands(dispatch::Dispatcher& d, const driver::SettingSteps& steps) const override {
    steps.setter(d, "set_task_qoder_model", true, [](dispatch::Args& a, int64_t id) -> WriteStep {
      auto model = a.opt_text("model");
      return [=](Conn& c) { return store::set_qoder_model(c, id, model); };
    });
    steps.setter(d, "set_task_qoder_effort", false, [](dispatch::Args& a, int64_t id) -> WriteStep {
      auto effort = driver::enum_arg<store::QoderEffort>(a, "effort");
      return [=](Conn& c) { return store::set_qoder_effort(c, id, effort); };
    });
    steps.setter(d, "set_task_qoder_permission", false, [](dispatch::Args& a, int64_t id) -> WriteStep {
      auto mode = driver::enum_arg<store::PermissionMode>(a, "permission");
      return [=](Conn& c) { return store::set_qoder_permission(c, id, mode); };
    });
    steps.setter(d, "set_task_qoder_context_window", true, [](dispatch::Args& a, int64_t id) -> WriteStep {
      auto window = driver::opt_u64_arg(a, "contextWindow");
      return [=](Conn& c) { return store::set_qoder_context_window(c, id, window); };
    });
  }
  bool launch_settings_differ(const Task& a, const Task& b) const override {
    return driver::any_differs(a, b, &T::qoder_model) || driver::any_differs(a, b, &T::qoder_context_window);
  }

  void device_task_fields(const Task& t, Json& j) const override {
    j["qoderModel"] = driver::opt_json(t.qoder_model);
    j["qoderEffort"] = to_wire(t.qoder_effort);
    j["qoderPermission"] = to_wire(t.qoder_permission);
    j["qoderContextWindow"] = t.qoder_context_window ? Json(*t.qoder_context_window) : Json();
  }
  void device_new_task_defaults(const NewTaskConfig& n, Json& d) const override {
    d["qoderModel"] = driver::opt_json(n.qoder_model);
    d["qoderEffort"] = driver::opt_json(driver::opt_wire(n.qoder_effort));
    d["qoderPermission"] = driver::opt_json(driver::opt_wire(n.qoder_permission));
    d["qoderContextWindow"] = n.qoder_context_window ? Json(*n.qoder_context_window) : Json();
  }
  void lay_device_new_task(const Json& o, NewTaskConfig& n) const override {
    driver::lay_text(o, "qoderModel", n.qoder_model);
    driver::lay_enum(o, "qoderEffort", n.qoder_effort);
    driver::lay_enum(o, "qoderPermission", n.qoder_permission);
    if (auto w = device_context_window(driver::json_member(o, "qoderContextWindow"))) n.qoder_context_window = *w;
  }
  void apply_device_patch(Conn& c, int64_t id, const Json& p) const override {
    using driver::json_has;
    using driver::read_enum_key;
    Task t;
    if (json_has(p, "qoderModel")) {
      store::get_task(c, id);
      store::set_qoder_model(c, id, driver::read_text_key_or(p, "qoderModel", std::nullopt));
    }
    if (json_has(p, "qoderEffort")) {
      t = store::get_task(c, id);
      store::set_qoder_effort(c, id, read_enum_key<store::QoderEffort>(p, "qoderEffort").value_or(t.qoder_effort));
    }
    if (json_has(p, "qoderPermission")) {
      t = store::get_task(c, id);
      store::set_qoder_permission(
          c, id, read_enum_key<store::PermissionMode>(p, "qoderPermission").value_or(t.qoder_permission));
    }
    if (const Json* v = driver::json_member(p, "qoderContextWindow")) {
      // A count the column cannot keep reads as unreadable (cleared) rather than wrapping
      // to a negative window.
      store::set_qoder_context_window(c, id, device_context_window(v));
    }
    if (driver::json_touches(p, kQoderDeviceKeys)) driver::remember_quietly(c, id);
  }

  bool holds_session(const Task& t) const override { return t.qoder_session_id.has_value(); }
  const std::optional<std::string>& chat_session_id(const Task& t) const override { return t.qoder_session_id; }

  void member_config(const store::GroupMember& m, NewTaskConfig& c) const override {
    c.qoder_model = driver::member_text(m.model);
    store::PermissionMode mode = store::PermissionMode::kDefault;
    driver::parse_member_text(m.permission_mode, mode);
    c.permission_mode = mode;
    c.qoder_permission = mode;
    c.qoder_effort = store::enum_from_wire<store::QoderEffort>(m.effort);
  }
  void apply_member_config(Conn& conn, int64_t t, const NewTaskConfig& c) const override {
    store::set_qoder_model(conn, t, c.qoder_model);
    store::set_qoder_effort(conn, t, c.qoder_effort.value_or(store::QoderEffort::kDefault));
    store::set_qoder_permission(conn, t, c.qoder_permission.value_or(store::PermissionMode::kDefault));
  }
};

}  // namespace

std::shared_ptr<const driver::FamilySettings> claude_task_settings() { return std::make_shared<ClaudeSettings>(); }
std::shared_ptr<const driver::FamilySettings> qoder_task_settings() { return std::make_shared<QoderSettings>(); }

}  // namespace tw::claude
