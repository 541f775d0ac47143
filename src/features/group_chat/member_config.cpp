// A member's agent settings as its hidden task's configuration. The member keeps free texts
// (its page offers each family's own choices); here they become the task's enums, each
// family reading the texts its settings use, by one table of families.
#include <array>

#include "features/group_chat/manager.h"

namespace tw::group_chat {

namespace {

using store::NewTaskConfig;

std::optional<std::string> opt(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

template <class E>
void parse_into(const std::string& text, E& out) {
  if (auto v = store::enum_from_wire<E>(text)) out = *v;
}

bool one_of(const std::string& s, std::initializer_list<std::string_view> values) {
  for (auto v : values) if (s == v) return true;
  return false;
}

struct Family {
  void (*config)(const store::GroupMember& m, NewTaskConfig& c);
  void (*apply)(store::Conn& conn, int64_t task, const NewTaskConfig& c);
};

void claude_like(const store::GroupMember& m, NewTaskConfig& c) {
  parse_into(m.permission_mode, c.permission_mode);
  parse_into(m.model, c.model);
  parse_into(m.effort, c.effort);
  if (auto p = opt(m.provider_id)) {
    c.provider_id = p;
    c.provider_model = opt(m.model);
  }
}
void no_more(store::Conn&, int64_t, const NewTaskConfig&) {}

const std::array<Family, 8> kFamilies = {{
    // claude
    {claude_like, no_more},
    // codex
    {[](const store::GroupMember& m, NewTaskConfig& c) {
       parse_into(m.permission_mode, c.codex_approval);
       c.codex_model = opt(m.model);
       parse_into(m.effort, c.codex_effort);
       if (auto p = opt(m.provider_id)) {
         c.codex_provider_id = p;
         c.codex_provider_model = opt(m.model);
       }
     },
     [](store::Conn& conn, int64_t t, const NewTaskConfig& c) {
       store::set_codex_config(conn, t, c.codex_effort, c.codex_approval);
       store::set_codex_model(conn, t, c.codex_model, c.codex_provider_id, c.codex_provider_model);
     }},
    // opencode
    {[](const store::GroupMember& m, NewTaskConfig& c) {
       c.opencode_model = opt(m.model);
       parse_into(m.effort, c.opencode_effort);
       if (one_of(m.permission_mode, {"ask", "auto"})) c.opencode_permission = m.permission_mode;
       if (auto p = opt(m.provider_id)) {
         c.opencode_provider_id = p;
         c.opencode_provider_model = opt(m.model);
       }
     },
     [](store::Conn& conn, int64_t t, const NewTaskConfig& c) {
       store::set_opencode_model(conn, t, c.opencode_model, c.opencode_provider_id, c.opencode_provider_model);
       store::set_opencode_permission(conn, t, c.opencode_permission);
       store::set_opencode_effort(conn, t, c.opencode_effort);
     }},
    // kimi
    {[](const store::GroupMember& m, NewTaskConfig& c) {
       if (!m.provider_id.empty() && !m.model.empty()) c.kimi_model = "provider:" + m.provider_id + ":" + m.model;
       else c.kimi_model = opt(m.model);
       if (one_of(m.permission_mode, {"default", "plan", "auto", "yolo"})) c.kimi_mode = m.permission_mode;
     },
     [](store::Conn& conn, int64_t t, const NewTaskConfig& c) {
       store::set_kimi_config(conn, t, c.kimi_model, c.kimi_mode, std::nullopt);
     }},
    // qoder
    {[](const store::GroupMember& m, NewTaskConfig& c) {
       c.qoder_model = opt(m.model);
       store::PermissionMode mode = store::PermissionMode::kDefault;
       parse_into(m.permission_mode, mode);
       c.permission_mode = mode;
       c.qoder_permission = mode;
       c.qoder_effort = store::enum_from_wire<store::QoderEffort>(m.effort);
     },
     [](store::Conn& conn, int64_t t, const NewTaskConfig& c) {
       store::set_qoder_model(conn, t, c.qoder_model);
       store::set_qoder_effort(conn, t, c.qoder_effort.value_or(store::QoderEffort::kDefault));
       store::set_qoder_permission(conn, t, c.qoder_permission.value_or(store::PermissionMode::kDefault));
     }},
    // hermes
    {[](const store::GroupMember& m, NewTaskConfig& c) {
       if (!m.provider_id.empty() && !m.model.empty()) c.hermes_model = m.provider_id + "/" + m.model;
       else c.hermes_model = opt(m.model);
     },
     [](store::Conn& conn, int64_t t, const NewTaskConfig& c) {
       std::optional<std::string> provider, model;
       if (c.hermes_model) {
         if (size_t slash = c.hermes_model->find('/'); slash != std::string::npos) {
           provider = c.hermes_model->substr(0, slash);
           model = c.hermes_model->substr(slash + 1);
         }
       }
       store::set_hermes_model(conn, t, c.hermes_model, provider, model);
     }},
    // pi: the driver launches from the task's own Pi pair, which it needs whole
    {[](const store::GroupMember& m, NewTaskConfig& c) {
       claude_like(m, c);
       if (!m.provider_id.empty() && !m.model.empty()) {
         c.pi_provider = m.provider_id;
         c.pi_model = m.model;
       }
     },
     [](store::Conn& conn, int64_t t, const NewTaskConfig& c) {
       store::set_pi_config(conn, t, c.pi_provider, c.pi_model, std::nullopt);
     }},
    // dsh
    {claude_like, no_more},
}};

const Family& family_of(store::CliKind kind) { return kFamilies[static_cast<size_t>(kind)]; }

}  // namespace

NewTaskConfig member_task_config(const store::GroupMember& m) {
  NewTaskConfig c;
  c.cli_kind = m.cli_kind;
  c.model = store::Model::kOpus;
  c.effort = store::Effort::kMax;
  c.permission_mode = store::PermissionMode::kDefault;
  c.codex_approval = store::CodexApproval::kAuto;
  c.codex_effort = store::CodexEffort::kMedium;
  c.opencode_effort = store::OpencodeEffort::kDefault;
  family_of(m.cli_kind).config(m, c);
  return c;
}

void apply_member_config(store::Conn& conn, int64_t task_id, const store::GroupMember& m) {
  store::set_task_cli_kind(conn, task_id, m.cli_kind);
  NewTaskConfig c = member_task_config(m);
  store::update_task_model_config(conn, task_id, c.model, c.effort, c.permission_mode, c.provider_id, c.provider_model);
  family_of(m.cli_kind).apply(conn, task_id, c);
}

}  // namespace tw::group_chat
