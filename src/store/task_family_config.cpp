// The per-family columns of `tasks`, the composite configuration operations and the
// creation of a task from a whole configuration.
#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/enums.h"
#include "store/new_task_config.h"
#include "store/task_family_config.h"
#include "store/tasks.h"

namespace tw::store {

namespace {

using OptText = std::optional<std::string>;

// One UPDATE whose last parameter is the id and whose second-to-last is updated_at.
Task update_and_reload(Conn& c, int64_t id, std::string_view sql,
                       const std::function<void(Stmt&)>& bind_values, int now_index) {
  Stmt st(c, sql);
  bind_values(st);
  st.bind(now_index, c.now_text()).bind(now_index + 1, id).run();
  return get_task(c, id);
}

void set_column(Conn& c, int64_t id, std::string_view sql, std::optional<std::string_view> value) {
  Stmt st(c, sql);
  if (value) st.bind(1, *value); else st.bind_null(1);
  st.bind(2, id).run();
}

}  // namespace

Task set_codex_model(Conn& c, int64_t id, const OptText& model, const OptText& provider_id,
                     const OptText& provider_model) {
  return update_and_reload(
      c, id,
      "UPDATE tasks SET codex_model = ?1, codex_provider_id = ?2, codex_provider_model = ?3, updated_at = ?4 WHERE id = ?5",
      [&](Stmt& st) { st.bind(1, model).bind(2, provider_id).bind(3, provider_model); }, 4);
}

Task set_codex_config(Conn& c, int64_t id, CodexEffort effort, CodexApproval approval) {
  return update_and_reload(
      c, id, "UPDATE tasks SET codex_effort = ?1, codex_approval = ?2, updated_at = ?3 WHERE id = ?4",
      [&](Stmt& st) { st.bind(1, to_wire(effort)).bind(2, to_wire(approval)); }, 3);
}

void set_codex_thread_id(Conn& c, int64_t id, std::string_view thread_id) {
  set_column(c, id, "UPDATE tasks SET codex_thread_id = ?1 WHERE id = ?2", thread_id);
}

void set_codex_relay_pins(Conn& c, int64_t id, std::string_view pinned_model,
                          std::string_view placeholder) {
  Stmt(c, "UPDATE tasks SET codex_relay_pinned_model = ?1, codex_relay_placeholder = ?2 WHERE id = ?3")
      .bind(1, pinned_model).bind(2, placeholder).bind(3, id).run();
}

Task set_opencode_model(Conn& c, int64_t id, const OptText& model, const OptText& provider_id,
                        const OptText& provider_model) {
  return update_and_reload(
      c, id,
      "UPDATE tasks SET opencode_model = ?1, opencode_provider_id = ?2, opencode_provider_model = ?3, updated_at = ?4 WHERE id = ?5",
      [&](Stmt& st) { st.bind(1, model).bind(2, provider_id).bind(3, provider_model); }, 4);
}

Task set_opencode_permission(Conn& c, int64_t id, const OptText& permission) {
  return update_and_reload(
      c, id, "UPDATE tasks SET opencode_permission = ?1, updated_at = ?2 WHERE id = ?3",
      [&](Stmt& st) { st.bind(1, permission); }, 2);
}

Task set_opencode_effort(Conn& c, int64_t id, OpencodeEffort effort) {
  return update_and_reload(
      c, id, "UPDATE tasks SET opencode_effort = ?1, updated_at = ?2 WHERE id = ?3",
      [&](Stmt& st) { st.bind(1, to_wire(effort)); }, 2);
}

void set_opencode_session_id(Conn& c, int64_t id, std::string_view session_id) {
  set_column(c, id, "UPDATE tasks SET opencode_session_id = ?1 WHERE id = ?2", session_id);
}

std::vector<std::string> opencode_prior_sessions(Conn& c, int64_t id) {
  std::vector<std::string> out;
  Stmt st(c, "SELECT opencode_prior_sessions FROM tasks WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return out;
  auto text = st.opt_text(0);
  if (!text) return out;
  auto list = nlohmann::json::parse(*text, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& s : list)
    if (s.is_string() && !s.get_ref<const std::string&>().empty()) out.push_back(s.get<std::string>());
  return out;
}

void set_opencode_prior_sessions(Conn& c, int64_t id, const std::vector<std::string>& sessions) {
  OptText value;
  if (!sessions.empty()) value = nlohmann::json(sessions).dump();
  Stmt(c, "UPDATE tasks SET opencode_prior_sessions = ?1 WHERE id = ?2").bind(1, value).bind(2, id).run();
}

Task set_kimi_model(Conn& c, int64_t id, const OptText& model) {
  return update_and_reload(c, id, "UPDATE tasks SET kimi_model = ?1, updated_at = ?2 WHERE id = ?3",
                           [&](Stmt& st) { st.bind(1, model); }, 2);
}

Task set_kimi_mode(Conn& c, int64_t id, const OptText& mode) {
  return update_and_reload(c, id, "UPDATE tasks SET kimi_mode = ?1, updated_at = ?2 WHERE id = ?3",
                           [&](Stmt& st) { st.bind(1, mode); }, 2);
}

Task set_kimi_thinking(Conn& c, int64_t id, const OptText& thinking) {
  return update_and_reload(c, id, "UPDATE tasks SET kimi_thinking = ?1, updated_at = ?2 WHERE id = ?3",
                           [&](Stmt& st) { st.bind(1, thinking); }, 2);
}

Task set_kimi_config(Conn& c, int64_t id, const OptText& model, const OptText& mode,
                     const OptText& thinking) {
  return update_and_reload(
      c, id,
      "UPDATE tasks SET kimi_model = ?1, kimi_mode = ?2, kimi_thinking = ?3, updated_at = ?4 WHERE id = ?5",
      [&](Stmt& st) { st.bind(1, model).bind(2, mode).bind(3, thinking); }, 4);
}

void set_kimi_session_id(Conn& c, int64_t id, std::string_view session_id) {
  set_column(c, id, "UPDATE tasks SET kimi_session_id = ?1 WHERE id = ?2", session_id);
}

Task set_qoder_model(Conn& c, int64_t id, const OptText& model) {
  return update_and_reload(c, id, "UPDATE tasks SET qoder_model = ?1, updated_at = ?2 WHERE id = ?3",
                           [&](Stmt& st) { st.bind(1, model); }, 2);
}

Task set_qoder_effort(Conn& c, int64_t id, QoderEffort effort) {
  return update_and_reload(c, id, "UPDATE tasks SET qoder_effort = ?1, updated_at = ?2 WHERE id = ?3",
                           [&](Stmt& st) { st.bind(1, to_wire(effort)); }, 2);
}

Task set_qoder_permission(Conn& c, int64_t id, PermissionMode mode) {
  return update_and_reload(c, id, "UPDATE tasks SET qoder_permission = ?1, updated_at = ?2 WHERE id = ?3",
                           [&](Stmt& st) { st.bind(1, to_wire(mode)); }, 2);
}

Task set_qoder_context_window(Conn& c, int64_t id, std::optional<int64_t> window) {
  return update_and_reload(c, id,
                           "UPDATE tasks SET qoder_context_window = ?1, updated_at = ?2 WHERE id = ?3",
                           [&](Stmt& st) { st.bind(1, window); }, 2);
}

void set_qoder_session_id(Conn& c, int64_t id, std::string_view session_id) {
  set_column(c, id, "UPDATE tasks SET qoder_session_id = ?1 WHERE id = ?2", session_id);
}

void clear_qoder_session_id(Conn& c, int64_t id) {
  Stmt(c, "UPDATE tasks SET qoder_session_id = NULL WHERE id = ?1").bind(1, id).run();
}

Task set_hermes_model(Conn& c, int64_t id, const OptText& model, const OptText& provider_id,
                      const OptText& provider_model) {
  return update_and_reload(
      c, id,
      "UPDATE tasks SET hermes_model = ?1, hermes_provider_id = ?2, hermes_provider_model = ?3, updated_at = ?4 WHERE id = ?5",
      [&](Stmt& st) { st.bind(1, model).bind(2, provider_id).bind(3, provider_model); }, 4);
}

void set_hermes_session_id(Conn& c, int64_t id, std::string_view session_id) {
  set_column(c, id, "UPDATE tasks SET hermes_session_id = ?1 WHERE id = ?2", session_id);
}

void clear_hermes_session_id(Conn& c, int64_t id) {
  Stmt(c, "UPDATE tasks SET hermes_session_id = NULL WHERE id = ?1").bind(1, id).run();
}

Task set_pi_config(Conn& c, int64_t id, const OptText& provider, const OptText& model,
                   std::optional<PiThinkingLevel> thinking) {
  if (provider.has_value() != model.has_value()) {
    throw AppError::invalid("Pi provider 与 model 必须同时设置或同时清空");
  }
  OptText level;
  if (thinking) level = std::string(to_wire(*thinking));
  return update_and_reload(
      c, id,
      "UPDATE tasks SET pi_provider = ?1, pi_model = ?2, pi_thinking = ?3, updated_at = ?4 WHERE id = ?5",
      [&](Stmt& st) { st.bind(1, provider).bind(2, model).bind(3, level); }, 4);
}

Task set_dsh_config(Conn& c, int64_t id, const OptText& preset, const OptText& model,
                    const OptText& permission) {
  return update_and_reload(
      c, id,
      "UPDATE tasks SET dsh_preset = ?1, dsh_model = ?2, dsh_permission = ?3, updated_at = ?4 WHERE id = ?5",
      [&](Stmt& st) { st.bind(1, preset).bind(2, model).bind(3, permission); }, 4);
}

void clear_session_id_for_kind(Conn& c, int64_t id, CliKind kind) {
  switch (kind) {
    case CliKind::kQoder: return clear_qoder_session_id(c, id);
    case CliKind::kHermes: return clear_hermes_session_id(c, id);
    default: return clear_claude_session_id(c, id);
  }
}

Task update_task_config(Conn& c, int64_t id, Model model, Effort effort, PermissionMode mode,
                        std::optional<CliKind> kind, const OptText& provider_id,
                        const OptText& provider_model) {
  in_transaction(c, [&] {
    update_task_model_config(c, id, model, effort, mode, provider_id, provider_model);
    if (kind) set_task_cli_kind(c, id, *kind);
  });
  try {
    remember_task_config(c, id);
  } catch (const AppError&) {
    // Remembering the default is a convenience; the change itself stands.
  }
  return get_task(c, id);
}

Task update_opencode_permission(Conn& c, int64_t id, const OptText& permission) {
  in_transaction(c, [&] {
    OptText previous;
    try {
      previous = get_task(c, id).opencode_permission;
    } catch (const AppError&) {
      // No readable row: nothing was set before; the read after the update reports a missing task.
    }
    OptText session;
    try {
      session = get_task(c, id).opencode_session_id;
    } catch (const AppError&) {
      // As above: without a readable row there is no session to keep.
    }
    set_opencode_permission(c, id, permission);
    if (previous != permission) {
      if (session && !session->empty()) {
        auto prior = opencode_prior_sessions(c, id);
        prior.push_back(*session);
        set_opencode_prior_sessions(c, id, prior);
      }
      set_opencode_session_id(c, id, "");
    }
  });
  return get_task(c, id);
}

namespace {
NewTaskConfig config_of(const Task& t) {
  NewTaskConfig n;
  n.model = t.model;
  n.effort = t.effort;
  n.permission_mode = t.permission_mode;
  n.cli_kind = t.cli_kind;
  n.provider_id = t.provider_id;
  n.provider_model = t.provider_model;
  n.codex_effort = t.codex_effort;
  n.codex_approval = t.codex_approval;
  n.codex_model = t.codex_model;
  n.codex_provider_id = t.codex_provider_id;
  n.codex_provider_model = t.codex_provider_model;
  n.opencode_model = t.opencode_model;
  n.opencode_provider_id = t.opencode_provider_id;
  n.opencode_provider_model = t.opencode_provider_model;
  n.opencode_agent = t.opencode_agent;
  n.opencode_permission = t.opencode_permission;
  n.opencode_effort = t.opencode_effort;
  n.kimi_model = t.kimi_model;
  n.kimi_mode = t.kimi_mode;
  n.kimi_thinking = t.kimi_thinking;
  n.qoder_model = t.qoder_model;
  n.qoder_effort = t.qoder_effort;
  n.qoder_permission = t.qoder_permission;
  n.qoder_context_window = t.qoder_context_window;
  n.hermes_model = t.hermes_model;
  n.hermes_provider_id = t.hermes_provider_id;
  n.hermes_provider_model = t.hermes_provider_model;
  n.pi_provider = t.pi_provider;
  n.pi_model = t.pi_model;
  n.pi_thinking = t.pi_thinking;
  n.dsh_preset = t.dsh_preset;
  n.dsh_model = t.dsh_model;
  n.dsh_permission = t.dsh_permission;
  return n;
}
}  // namespace

void remember_task_config(Conn& c, int64_t id) {
  NewTaskConfig n = config_of(get_task(c, id));
  try {
    set_new_task_config(c, n);
  } catch (const AppError& e) {
    log_line("[remember_task_config]", std::string("failed to remember new_task_config: ") + e.what());
  }
}

Task create_task_with_config(Conn& c, int64_t workspace_id, std::string_view title,
                             const NewTaskConfig& n) {
  Task t;
  in_transaction(c, [&] {
    t = insert_task(c, workspace_id, title, n.model, n.effort, n.permission_mode, n.cli_kind,
                    n.provider_id, n.provider_model);
    const int64_t id = t.id;
    switch (n.cli_kind) {
      case CliKind::kClaude: break;
      case CliKind::kCodex:
        set_codex_config(c, id, n.codex_effort, n.codex_approval);
        t = set_codex_model(c, id, n.codex_model, n.codex_provider_id, n.codex_provider_model);
        break;
      case CliKind::kOpencode:
        set_opencode_model(c, id, n.opencode_model, n.opencode_provider_id, n.opencode_provider_model);
        set_opencode_permission(c, id, n.opencode_permission);
        t = set_opencode_effort(c, id, n.opencode_effort);
        break;
      case CliKind::kKimi:
        t = set_kimi_config(c, id, n.kimi_model, n.kimi_mode, n.kimi_thinking);
        break;
      case CliKind::kQoder: {
        set_qoder_model(c, id, n.qoder_model);
        set_qoder_effort(c, id, n.qoder_effort.value_or(QoderEffort::kDefault));
        set_qoder_permission(c, id, n.qoder_permission.value_or(PermissionMode::kDefault));
        std::optional<int64_t> window;
        if (n.qoder_context_window) {
          // Larger than the column can hold: kept as absent rather than wrapped negative.
          if (*n.qoder_context_window <= static_cast<uint64_t>(INT64_MAX)) {
            window = static_cast<int64_t>(*n.qoder_context_window);
          }
        }
        t = set_qoder_context_window(c, id, window);
        break;
      }
      case CliKind::kHermes:
        // A Hermes task takes its configured model like every other family.
        t = set_hermes_model(c, id, n.hermes_model, n.hermes_provider_id, n.hermes_provider_model);
        break;
      case CliKind::kPi:
        t = set_pi_config(c, id, n.pi_provider, n.pi_model, n.pi_thinking);
        break;
      case CliKind::kDsh:
        t = set_dsh_config(c, id, n.dsh_preset, n.dsh_model, n.dsh_permission);
        break;
    }
  });
  return t;
}

}  // namespace tw::store
