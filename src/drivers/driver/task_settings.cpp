#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "drivers/driver/task_settings.h"
#include "store/task_family_config.h"

namespace tw::driver {

using Json = nlohmann::json;

void FamilySettings::register_commands(dispatch::Dispatcher&, const SettingSteps&) const {}
bool FamilySettings::launch_settings_differ(const store::Task&, const store::Task&) const { return false; }
void FamilySettings::device_task_fields(const store::Task&, Json&) const {}
void FamilySettings::device_new_task_defaults(const store::NewTaskConfig&, Json&) const {}
void FamilySettings::lay_device_new_task(const Json&, store::NewTaskConfig&) const {}
void FamilySettings::apply_device_patch(store::Conn&, int64_t, const Json&) const {}

std::optional<std::string> member_text(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional(s);
}

bool member_choice(const std::string& s, std::initializer_list<std::string_view> values) {
  for (auto v : values) if (s == v) return true;
  return false;
}

void FamilySettings::member_config(const store::GroupMember& m, store::NewTaskConfig& c) const {
  parse_member_text(m.permission_mode, c.permission_mode);
  parse_member_text(m.model, c.model);
  parse_member_text(m.effort, c.effort);
  if (auto p = member_text(m.provider_id)) {
    c.provider_id = p;
    c.provider_model = member_text(m.model);
  }
}
void FamilySettings::apply_member_config(store::Conn&, int64_t, const store::NewTaskConfig&) const {}
std::vector<std::string> FamilySettings::device_given_settings(const Json&) const { return {}; }
void FamilySettings::new_task_provider(store::Conn&, store::Task&, const std::string&, const std::string&) const {}
std::vector<FamilySettings::ProviderColumns> FamilySettings::provider_columns(const store::Task&) const { return {}; }
bool FamilySettings::holds_session(const store::Task&) const { return false; }
void FamilySettings::clear_kept_session(store::Conn&, int64_t) const {}
void FamilySettings::open_for_chat(store::NewTaskConfig&) const {}
const std::optional<std::string>& FamilySettings::chat_session_id(const store::Task& t) const {
  return t.claude_session_id;
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool json_has(const Json& object, std::string_view key) { return json_member(object, key) != nullptr; }

std::optional<std::string_view> wire_enum_name(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get_ref<const std::string&>();
  if (v->is_object() && v->size() == 1 && v->begin().value().is_null()) return v->begin().key();
  return std::nullopt;
}

std::optional<std::string> read_text_key_or(const Json& object, std::string_view key,
                                            const std::optional<std::string>& fallback) {
  const Json* v = json_member(object, key);
  if (!v) return fallback;
  if (v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<uint64_t> read_context_window(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

void lay_text(const Json& o, std::string_view key, std::optional<std::string>& field) {
  if (const Json* v = json_member(o, key); v && v->is_string()) field = v->get<std::string>();
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

void remember_quietly(store::Conn& c, int64_t id) {
  try {
    store::remember_task_config(c, id);
  } catch (const std::exception& e) {
    log_line("[remember_task_config]", "task " + std::to_string(id) + ": " + e.what());
  }
}

void FamilySettingsRegistry::add(store::CliKind family, std::shared_ptr<const FamilySettings> settings) {
  settings_[family] = std::move(settings);
}

const FamilySettings* FamilySettingsRegistry::find(store::CliKind family) const {
  auto it = settings_.find(family);
  return it == settings_.end() ? nullptr : it->second.get();
}

std::vector<const FamilySettings*> FamilySettingsRegistry::each() const {
  std::vector<const FamilySettings*> out;
  for (const auto& [family, settings] : settings_) out.push_back(settings.get());
  return out;
}

FamilySettingsRegistry& family_settings(dispatch::App& app) {
  auto r = app.try_state<FamilySettingsRegistry>();
  if (!r) {
    r = std::make_shared<FamilySettingsRegistry>();
    app.manage(r);
  }
  return *r;
}

const FamilySettings* find_family_settings(dispatch::App& app, store::CliKind family) {
  auto r = app.try_state<FamilySettingsRegistry>();
  return r ? r->find(family) : nullptr;
}

std::vector<const FamilySettings*> each_family_settings(dispatch::App& app) {
  auto r = app.try_state<FamilySettingsRegistry>();
  return r ? r->each() : std::vector<const FamilySettings*>{};
}

dispatch::ArgError arg_error(dispatch::Args& a, std::string_view key, std::string_view text) {
  return dispatch::ArgError("invalid args `" + std::string(key) + "` for command `" +
                            std::string(a.command()) + "`: " + std::string(text));
}

std::optional<std::string> enum_arg_text(dispatch::Args& a, std::string_view key, bool optional) {
  if (optional && !a.opt_value(key)) return std::nullopt;
  nlohmann::json v = a.value(key);
  if (!v.is_string()) {
    throw arg_error(a, key, "invalid type: " + dispatch::describe_json(v) + ", expected a string");
  }
  return v.get<std::string>();
}

std::optional<int64_t> opt_u64_arg(dispatch::Args& a, std::string_view key) {
  auto v = a.opt_value(key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      // SQLite stores signed 64-bit integers; larger values cannot be kept.
      throw arg_error(a, key, "invalid value: " + dispatch::describe_json(*v) + ", expected u63");
    }
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) {
    if (v->get<int64_t>() < 0) {
      throw arg_error(a, key, "invalid value: " + dispatch::describe_json(*v) + ", expected u64");
    }
    return v->get<int64_t>();
  }
  throw arg_error(a, key, "invalid type: " + dispatch::describe_json(*v) + ", expected u64");
}

}  // namespace tw::driver
