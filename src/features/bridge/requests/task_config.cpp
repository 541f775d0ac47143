#include "features/bridge/requests/task_config.h"

#include "features/bridge/requests/messages.h"

namespace tw::bridge {

namespace {

using store::Task;
using OptText = std::optional<std::string>;

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool has(const Json& object, std::string_view key) { return member(object, key) != nullptr; }

template <size_t N>
bool touches(const Json& object, const std::string_view (&keys)[N]) {
  for (auto k : keys) {
    if (has(object, k)) return true;
  }
  return false;
}

// The store's enum reading: a wire name, or the one-key object form {"name": null}.
template <class E>
std::optional<E> read_enum(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return store::enum_from_wire<E>(v->get_ref<const std::string&>());
  if (v->is_object() && v->size() == 1 && v->begin().value().is_null()) return store::enum_from_wire<E>(v->begin().key());
  return std::nullopt;
}

template <class E>
std::optional<E> read_enum_key(const Json& object, std::string_view key) {
  return read_enum<E>(member(object, key));
}

// A non-negative integer the column can hold; anything else reads as none.
std::optional<uint64_t> read_context_window(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

Json opt(const OptText& v) { return v ? Json(*v) : Json(); }

template <class E>
Json opt_enum(const std::optional<E>& v) {
  return v ? Json(store::to_wire(*v)) : Json();
}

// A failure to remember the default never fails the change.
void remember(store::Conn& c, int64_t id) {
  try {
    store::remember_task_config(c, id);
  } catch (const std::exception&) {
  }
}

constexpr std::string_view kGeneral[] = {"model", "effort", "permissionMode", "cliKind", "providerId", "providerModel"};
constexpr std::string_view kCodexSettings[] = {"codexEffort", "codexApproval"};
constexpr std::string_view kCodexModel[] = {"codexModel", "codexProviderId", "codexProviderModel"};
constexpr std::string_view kOpencodeModel[] = {"opencodeModel", "opencodeProviderId", "opencodeProviderModel"};
constexpr std::string_view kOpencodeRemember[] = {"opencodeModel", "opencodeProviderId", "opencodeProviderModel",
                                                  "opencodePermission", "opencodeEffort"};
constexpr std::string_view kKimi[] = {"kimiModel", "kimiMode", "kimiThinking"};
constexpr std::string_view kKimiQoderRemember[] = {"kimiModel",   "kimiMode",        "kimiThinking",
                                                   "qoderModel",  "qoderEffort",     "qoderPermission",
                                                   "qoderContextWindow"};
constexpr std::string_view kPi[] = {"piProvider", "piModel", "piThinking"};

void apply_patch(store::Conn& c, int64_t id, const Json& p) {
  Task t = store::get_task(c, id);
  if (touches(p, kGeneral)) {
    store::update_task_config(c, id, read_enum_key<store::Model>(p, "model").value_or(t.model),
                              read_enum_key<store::Effort>(p, "effort").value_or(t.effort),
                              read_permission_mode_key(p, "permissionMode").value_or(t.permission_mode),
                              read_enum_key<store::CliKind>(p, "cliKind"), read_text_key_or(p, "providerId", t.provider_id),
                              read_text_key_or(p, "providerModel", t.provider_model));
  }
  if (touches(p, kCodexSettings)) {
    t = store::get_task(c, id);
    store::set_codex_config(c, id, read_enum_key<store::CodexEffort>(p, "codexEffort").value_or(t.codex_effort),
                            read_enum_key<store::CodexApproval>(p, "codexApproval").value_or(t.codex_approval));
  }
  if (touches(p, kCodexModel)) {
    t = store::get_task(c, id);
    store::set_codex_model(c, id, read_text_key_or(p, "codexModel", t.codex_model),
                           read_text_key_or(p, "codexProviderId", t.codex_provider_id),
                           read_text_key_or(p, "codexProviderModel", t.codex_provider_model));
  }
  if (touches(p, kCodexSettings) || touches(p, kCodexModel)) remember(c, id);

  if (has(p, "opencodePermission")) {
    store::get_task(c, id);
    store::update_opencode_permission(c, id, read_text_key_or(p, "opencodePermission", std::nullopt));
  }
  if (has(p, "opencodeEffort")) {
    t = store::get_task(c, id);
    store::set_opencode_effort(c, id, read_opencode_effort_key(p).value_or(t.opencode_effort));
  }
  if (touches(p, kOpencodeModel)) {
    t = store::get_task(c, id);
    store::set_opencode_model(c, id, read_text_key_or(p, "opencodeModel", t.opencode_model),
                              read_text_key_or(p, "opencodeProviderId", t.opencode_provider_id),
                              read_text_key_or(p, "opencodeProviderModel", t.opencode_provider_model));
  }
  if (touches(p, kOpencodeRemember)) remember(c, id);

  if (touches(p, kKimi)) {
    store::get_task(c, id);
    if (has(p, "kimiModel")) store::set_kimi_model(c, id, read_text_key_or(p, "kimiModel", std::nullopt));
    if (has(p, "kimiMode")) store::set_kimi_mode(c, id, read_text_key_or(p, "kimiMode", std::nullopt));
    if (has(p, "kimiThinking")) store::set_kimi_thinking(c, id, read_text_key_or(p, "kimiThinking", std::nullopt));
  }
  if (has(p, "qoderModel")) {
    store::get_task(c, id);
    store::set_qoder_model(c, id, read_text_key_or(p, "qoderModel", std::nullopt));
  }
  if (has(p, "qoderEffort")) {
    t = store::get_task(c, id);
    store::set_qoder_effort(c, id, read_qoder_effort_key(p).value_or(t.qoder_effort));
  }
  if (has(p, "qoderPermission")) {
    t = store::get_task(c, id);
    store::set_qoder_permission(c, id, read_permission_mode_key(p, "qoderPermission").value_or(t.qoder_permission));
  }
  if (const Json* v = member(p, "qoderContextWindow")) {
    // The column is a signed 64-bit integer: a larger count cannot be kept, so it reads
    // as unreadable (cleared) rather than wrapping to a negative window.
    std::optional<int64_t> window;
    if (auto w = read_context_window(v); w && *w <= static_cast<uint64_t>(INT64_MAX)) window = static_cast<int64_t>(*w);
    store::set_qoder_context_window(c, id, window);
  }
  if (touches(p, kKimiQoderRemember)) remember(c, id);

  if (touches(p, kPi)) {
    t = store::get_task(c, id);
    std::optional<store::PiThinkingLevel> thinking = t.pi_thinking;
    if (has(p, "piThinking")) thinking = read_enum_key<store::PiThinkingLevel>(p, "piThinking");
    store::set_pi_config(c, id, read_text_key_or(p, "piProvider", t.pi_provider),
                         read_text_key_or(p, "piModel", t.pi_model), thinking);
    remember(c, id);
  }
}

// Replaces `field` when the key reads; leaves it otherwise.
template <class E>
void lay_enum(const Json& o, std::string_view key, E& field) {
  if (auto v = read_enum_key<E>(o, key)) field = *v;
}
template <class E>
void lay_enum(const Json& o, std::string_view key, std::optional<E>& field) {
  if (auto v = read_enum_key<E>(o, key)) field = *v;
}
void lay_text(const Json& o, std::string_view key, OptText& field) {
  if (const Json* v = member(o, key); v && v->is_string()) field = v->get<std::string>();
}

}  // namespace

std::optional<std::string> read_text_key_or(const Json& object, std::string_view key, const OptText& fallback) {
  const Json* v = member(object, key);
  if (!v) return fallback;
  if (v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<store::QoderEffort> read_qoder_effort_key(const Json& object) {
  return read_enum_key<store::QoderEffort>(object, "qoderEffort");
}

std::optional<store::OpencodeEffort> read_opencode_effort_key(const Json& object) {
  return read_enum_key<store::OpencodeEffort>(object, "opencodeEffort");
}

std::optional<store::PermissionMode> read_permission_mode_key(const Json& object, std::string_view key) {
  return read_enum_key<store::PermissionMode>(object, key);
}

Json bridge_config_to_phone(store::Conn& c) {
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
  d["providerId"] = opt(n.provider_id);
  d["providerModel"] = opt(n.provider_model);
  d["codexEffort"] = to_wire(n.codex_effort);
  d["codexApproval"] = to_wire(n.codex_approval);
  d["codexModel"] = opt(n.codex_model);
  d["codexProviderId"] = opt(n.codex_provider_id);
  d["codexProviderModel"] = opt(n.codex_provider_model);
  d["opencodeModel"] = opt(n.opencode_model);
  d["opencodeProviderId"] = opt(n.opencode_provider_id);
  d["opencodeProviderModel"] = opt(n.opencode_provider_model);
  d["opencodePermission"] = opt(n.opencode_permission);
  d["opencodeEffort"] = to_wire(n.opencode_effort);
  d["kimiModel"] = opt(n.kimi_model);
  d["kimiMode"] = opt(n.kimi_mode);
  d["kimiThinking"] = opt(n.kimi_thinking);
  d["qoderModel"] = opt(n.qoder_model);
  d["qoderEffort"] = opt_enum(n.qoder_effort);
  d["qoderPermission"] = opt_enum(n.qoder_permission);
  d["qoderContextWindow"] = n.qoder_context_window ? Json(*n.qoder_context_window) : Json();
  d["piProvider"] = opt(n.pi_provider);
  d["piModel"] = opt(n.pi_model);
  d["piThinking"] = opt_enum(n.pi_thinking);
  return Json{{"newTaskDefault", std::move(d)}, {"providers", std::move(providers)}};
}

store::Task bridge_config_from_phone(store::Conn& c, int64_t task_id, const Json& patch) {
  store::in_transaction(c, [&] { apply_patch(c, task_id, patch); });
  return store::get_task(c, task_id);
}

store::Task bridge_new_task_config(store::Conn& c, int64_t workspace_id, std::string_view title,
                                   const std::optional<Json>& overrides) {
  store::NewTaskConfig n;
  try {
    n = store::get_new_task_config(c);
  } catch (const std::exception&) {
    n = store::NewTaskConfig{};
  }
  if (overrides) {
    const Json& o = *overrides;
    lay_enum(o, "model", n.model);
    lay_enum(o, "effort", n.effort);
    lay_enum(o, "permissionMode", n.permission_mode);
    lay_enum(o, "cliKind", n.cli_kind);
    lay_text(o, "providerId", n.provider_id);
    lay_text(o, "providerModel", n.provider_model);
    lay_enum(o, "codexEffort", n.codex_effort);
    lay_enum(o, "codexApproval", n.codex_approval);
    lay_text(o, "codexModel", n.codex_model);
    lay_text(o, "codexProviderId", n.codex_provider_id);
    lay_text(o, "codexProviderModel", n.codex_provider_model);
    lay_text(o, "opencodeModel", n.opencode_model);
    lay_text(o, "opencodeProviderId", n.opencode_provider_id);
    lay_text(o, "opencodeProviderModel", n.opencode_provider_model);
    lay_text(o, "opencodePermission", n.opencode_permission);
    lay_enum(o, "opencodeEffort", n.opencode_effort);
    lay_text(o, "kimiModel", n.kimi_model);
    lay_text(o, "kimiMode", n.kimi_mode);
    lay_text(o, "kimiThinking", n.kimi_thinking);
    lay_text(o, "qoderModel", n.qoder_model);
    lay_enum(o, "qoderEffort", n.qoder_effort);
    lay_enum(o, "qoderPermission", n.qoder_permission);
    if (auto w = read_context_window(member(o, "qoderContextWindow")); w && *w <= static_cast<uint64_t>(INT64_MAX)) {
      n.qoder_context_window = *w;
    }
    lay_text(o, "hermesModel", n.hermes_model);
    lay_text(o, "hermesProviderId", n.hermes_provider_id);
    lay_text(o, "hermesProviderModel", n.hermes_provider_model);
    lay_text(o, "piProvider", n.pi_provider);
    lay_text(o, "piModel", n.pi_model);
    lay_enum(o, "piThinking", n.pi_thinking);
    lay_text(o, "dshPreset", n.dsh_preset);
    lay_text(o, "dshModel", n.dsh_model);
    lay_text(o, "dshPermission", n.dsh_permission);
  }
  return store::create_task_with_config(c, workspace_id, title, n);
}

}  // namespace tw::bridge
