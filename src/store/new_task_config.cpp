// NewTaskConfig: its compact JSON form and its strict readers (object or array form).
#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/enums.h"
#include "store/new_task_config.h"
#include "store/settings.h"

namespace tw::store {

const std::string_view kNewTaskConfigFields[33] = {
    "model", "effort", "permission_mode", "cli_kind", "provider_id", "provider_model",
    "codex_effort", "codex_approval", "codex_model", "codex_provider_id", "codex_provider_model",
    "opencode_model", "opencode_provider_id", "opencode_provider_model", "opencode_agent",
    "opencode_permission", "opencode_effort", "kimi_model", "kimi_mode", "kimi_thinking",
    "qoder_model", "qoder_effort", "qoder_permission", "qoder_context_window", "hermes_model",
    "hermes_provider_id", "hermes_provider_model", "pi_provider", "pi_model", "pi_thinking",
    "dsh_preset", "dsh_model", "dsh_permission"};

namespace {

struct Writer {
  std::string s = "{";
  void key(std::string_view k) {
    if (s.size() > 1) s += ',';
    json::write_string(s, k);
    s += ':';
  }
  void opt(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    if (v) json::write_string(s, *v); else s += "null";
  }
  template <class E>
  void en(std::string_view k, E v) {
    key(k);
    json::write_string(s, to_wire(v));
  }
  template <class E>
  void opt_en(std::string_view k, const std::optional<E>& v) {
    key(k);
    if (v) json::write_string(s, to_wire(*v)); else s += "null";
  }
};

template <class E>
auto enum_reader() {
  return [](const json::Node& v) { return enum_from_node<E>(v); };
}
template <class E>
auto opt_enum_reader() {
  return [](const json::Node& v) { return json::as_opt(v, enum_from_node<E>); };
}

}  // namespace

std::string new_task_config_to_json(const NewTaskConfig& c) {
  Writer w;
  w.en("model", c.model);
  w.en("effort", c.effort);
  w.en("permission_mode", c.permission_mode);
  w.en("cli_kind", c.cli_kind);
  w.opt("provider_id", c.provider_id);
  w.opt("provider_model", c.provider_model);
  w.en("codex_effort", c.codex_effort);
  w.en("codex_approval", c.codex_approval);
  w.opt("codex_model", c.codex_model);
  w.opt("codex_provider_id", c.codex_provider_id);
  w.opt("codex_provider_model", c.codex_provider_model);
  w.opt("opencode_model", c.opencode_model);
  w.opt("opencode_provider_id", c.opencode_provider_id);
  w.opt("opencode_provider_model", c.opencode_provider_model);
  w.opt("opencode_agent", c.opencode_agent);
  w.opt("opencode_permission", c.opencode_permission);
  w.en("opencode_effort", c.opencode_effort);
  w.opt("kimi_model", c.kimi_model);
  w.opt("kimi_mode", c.kimi_mode);
  w.opt("kimi_thinking", c.kimi_thinking);
  w.opt("qoder_model", c.qoder_model);
  w.opt_en("qoder_effort", c.qoder_effort);
  w.opt_en("qoder_permission", c.qoder_permission);
  w.key("qoder_context_window");
  w.s += c.qoder_context_window ? std::to_string(*c.qoder_context_window) : "null";
  w.opt("hermes_model", c.hermes_model);
  w.opt("hermes_provider_id", c.hermes_provider_id);
  w.opt("hermes_provider_model", c.hermes_provider_model);
  w.opt("pi_provider", c.pi_provider);
  w.opt("pi_model", c.pi_model);
  w.opt_en("pi_thinking", c.pi_thinking);
  w.opt("dsh_preset", c.dsh_preset);
  w.opt("dsh_model", c.dsh_model);
  w.opt("dsh_permission", c.dsh_permission);
  return w.s + "}";
}

NewTaskConfig new_task_config_from_node(const json::Node& v) {
  NewTaskConfig c;
  auto text = json::as_string;
  // Optional texts and enums are defaulted from position 6 on: the array form needs
  // only the first six elements, the first two of which are optional in an object.
  json::Record r("NewTaskConfig");
  r.required("model", c.model, enum_reader<Model>())
      .required("effort", c.effort, enum_reader<Effort>())
      .required("permission_mode", c.permission_mode, enum_reader<PermissionMode>())
      .defaulted("cli_kind", c.cli_kind, enum_reader<CliKind>())
      .optional("provider_id", c.provider_id, text)
      .optional("provider_model", c.provider_model, text)
      .defaulted("codex_effort", c.codex_effort, enum_reader<CodexEffort>())
      .defaulted("codex_approval", c.codex_approval, enum_reader<CodexApproval>());
  auto opt_text = [](std::optional<std::string>& out) {
    return [&out](const json::Node& n) { out = json::as_opt_string(n); };
  };
  r.defaulted("codex_model", opt_text(c.codex_model))
      .defaulted("codex_provider_id", opt_text(c.codex_provider_id))
      .defaulted("codex_provider_model", opt_text(c.codex_provider_model))
      .defaulted("opencode_model", opt_text(c.opencode_model))
      .defaulted("opencode_provider_id", opt_text(c.opencode_provider_id))
      .defaulted("opencode_provider_model", opt_text(c.opencode_provider_model))
      .defaulted("opencode_agent", opt_text(c.opencode_agent))
      .defaulted("opencode_permission", opt_text(c.opencode_permission))
      .defaulted("opencode_effort", c.opencode_effort, enum_reader<OpencodeEffort>())
      .defaulted("kimi_model", opt_text(c.kimi_model))
      .defaulted("kimi_mode", opt_text(c.kimi_mode))
      .defaulted("kimi_thinking", opt_text(c.kimi_thinking))
      .defaulted("qoder_model", opt_text(c.qoder_model))
      .defaulted("qoder_effort", c.qoder_effort, opt_enum_reader<QoderEffort>())
      .defaulted("qoder_permission", c.qoder_permission, opt_enum_reader<PermissionMode>())
      .defaulted("qoder_context_window", c.qoder_context_window,
                 [](const json::Node& n) { return json::as_opt(n, json::as_u64); })
      .defaulted("hermes_model", opt_text(c.hermes_model))
      .defaulted("hermes_provider_id", opt_text(c.hermes_provider_id))
      .defaulted("hermes_provider_model", opt_text(c.hermes_provider_model))
      .defaulted("pi_provider", opt_text(c.pi_provider))
      .defaulted("pi_model", opt_text(c.pi_model))
      .defaulted("pi_thinking", c.pi_thinking, opt_enum_reader<PiThinkingLevel>())
      .defaulted("dsh_preset", opt_text(c.dsh_preset))
      .defaulted("dsh_model", opt_text(c.dsh_model))
      .defaulted("dsh_permission", opt_text(c.dsh_permission));
  r.read(v);
  return c;
}

NewTaskConfig new_task_config_from_json(std::string_view text) {
  return json::read_text(text, new_task_config_from_node);
}

NewTaskConfig new_task_config_from_value(const nlohmann::json& value) {
  return new_task_config_from_node(json::from_value(value));
}

std::optional<NewTaskConfig> new_task_config_opt_from_value(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return new_task_config_from_value(value);
}

NewTaskConfig get_new_task_config(Conn& c) {
  std::optional<std::string> stored = get_setting(c, "new_task_config");
  if (!stored) return NewTaskConfig{};
  try {
    return new_task_config_from_json(*stored);
  } catch (const json::Error& e) {
    log_line("[get_new_task_config]",
             std::string("unparseable value: ") + e.what() + " — falling back to default");
    return NewTaskConfig{};
  }
}

void set_new_task_config(Conn& c, const NewTaskConfig& config) {
  set_setting(c, "new_task_config", new_task_config_to_json(config));
}

}  // namespace tw::store
