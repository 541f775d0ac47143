#include "features/bridge/requests/task_config.h"

#include <nlohmann/json.hpp>

#include "features/bridge/requests/messages.h"
#include "store/task_family_config.h"

namespace tw::bridge {

namespace {

using driver::read_enum_key;
using driver::read_text_key_or;

constexpr std::string_view kGeneral[] = {"model", "effort", "permissionMode", "cliKind", "providerId", "providerModel"};

void apply_patch(store::Conn& c, int64_t id, const Json& p, const DeviceFamilies& families) {
  store::Task t = store::get_task(c, id);
  if (driver::json_touches(p, kGeneral)) {
    store::update_task_config(c, id, read_enum_key<store::Model>(p, "model").value_or(t.model),
                              read_enum_key<store::Effort>(p, "effort").value_or(t.effort),
                              read_enum_key<store::PermissionMode>(p, "permissionMode").value_or(t.permission_mode),
                              read_enum_key<store::CliKind>(p, "cliKind"), read_text_key_or(p, "providerId", t.provider_id),
                              read_text_key_or(p, "providerModel", t.provider_model));
  }
  for (const driver::FamilySettings* family : families) family->apply_device_patch(c, id, p);
}

}  // namespace

Json bridge_config_to_phone(store::Conn& c, const DeviceFamilies& families) {
  Json providers = Json::array();
  try {
    for (const auto& p : store::load_model_providers(c)) providers.push_back(provider_to_device(p));
  } catch (const std::exception&) {
    providers = Json::array();
  }
  store::NewTaskConfig n;
  try {
    n = store::get_new_task_config(c);
  } catch (const std::exception&) {
    n = store::NewTaskConfig{};
  }
  using store::to_wire;
  Json d = Json::object();
  d["model"] = to_wire(n.model);
  d["effort"] = to_wire(n.effort);
  d["permissionMode"] = to_wire(n.permission_mode);
  d["cliKind"] = to_wire(n.cli_kind);
  d["providerId"] = driver::opt_json(n.provider_id);
  d["providerModel"] = driver::opt_json(n.provider_model);
  for (const driver::FamilySettings* family : families) family->device_new_task_defaults(n, d);
  return Json{{"newTaskDefault", std::move(d)}, {"providers", std::move(providers)}};
}

store::Task bridge_config_from_phone(store::Conn& c, int64_t task_id, const Json& patch,
                                     const DeviceFamilies& families) {
  store::in_transaction(c, [&] { apply_patch(c, task_id, patch, families); });
  return store::get_task(c, task_id);
}

store::Task bridge_new_task_config(store::Conn& c, int64_t workspace_id, std::string_view title,
                                   const std::optional<Json>& overrides, const DeviceFamilies& families) {
  store::NewTaskConfig n;
  try {
    n = store::get_new_task_config(c);
  } catch (const std::exception&) {
    n = store::NewTaskConfig{};
  }
  if (overrides) {
    const Json& o = *overrides;
    driver::lay_enum(o, "model", n.model);
    driver::lay_enum(o, "effort", n.effort);
    driver::lay_enum(o, "permissionMode", n.permission_mode);
    driver::lay_enum(o, "cliKind", n.cli_kind);
    driver::lay_text(o, "providerId", n.provider_id);
    driver::lay_text(o, "providerModel", n.provider_model);
    for (const driver::FamilySettings* family : families) family->lay_device_new_task(o, n);
  }
  return store::create_task_with_config(c, workspace_id, title, n);
}

}  // namespace tw::bridge
