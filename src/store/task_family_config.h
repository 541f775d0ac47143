// Per-family configuration of a task: the columns each family keeps on the task row.
// Each user-chosen setter answers the reloaded task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.h"
#include "store/enums.h"

namespace tw::store {

// Returned by value from declarations only; the callers that read it include tasks.h.
struct Task;

Task set_codex_model(Conn& c, int64_t id, const std::optional<std::string>& model,
                     const std::optional<std::string>& provider_id,
                     const std::optional<std::string>& provider_model);
Task set_codex_config(Conn& c, int64_t id, CodexEffort effort, CodexApproval approval);
void set_codex_thread_id(Conn& c, int64_t id, std::string_view thread_id);
void set_codex_relay_pins(Conn& c, int64_t id, std::string_view pinned_model,
                          std::string_view placeholder);
Task set_opencode_model(Conn& c, int64_t id, const std::optional<std::string>& model,
                        const std::optional<std::string>& provider_id,
                        const std::optional<std::string>& provider_model);
Task set_opencode_permission(Conn& c, int64_t id, const std::optional<std::string>& permission);
Task set_opencode_effort(Conn& c, int64_t id, OpencodeEffort effort);
void set_opencode_session_id(Conn& c, int64_t id, std::string_view session_id);
// The OpenCode sessions the task ran in before its current one, oldest first: a new
// permission starts a new session, and the turns of the earlier ones stay the task's.
// A missing row or an unreadable value reads as none.
std::vector<std::string> opencode_prior_sessions(Conn& c, int64_t id);
void set_opencode_prior_sessions(Conn& c, int64_t id, const std::vector<std::string>& sessions);
Task set_kimi_model(Conn& c, int64_t id, const std::optional<std::string>& model);
Task set_kimi_mode(Conn& c, int64_t id, const std::optional<std::string>& mode);
Task set_kimi_thinking(Conn& c, int64_t id, const std::optional<std::string>& thinking);
Task set_kimi_config(Conn& c, int64_t id, const std::optional<std::string>& model,
                     const std::optional<std::string>& mode,
                     const std::optional<std::string>& thinking);
void set_kimi_session_id(Conn& c, int64_t id, std::string_view session_id);
Task set_qoder_model(Conn& c, int64_t id, const std::optional<std::string>& model);
Task set_qoder_effort(Conn& c, int64_t id, QoderEffort effort);
Task set_qoder_permission(Conn& c, int64_t id, PermissionMode mode);
Task set_qoder_context_window(Conn& c, int64_t id, std::optional<int64_t> window);
void set_qoder_session_id(Conn& c, int64_t id, std::string_view session_id);
void clear_qoder_session_id(Conn& c, int64_t id);
Task set_hermes_model(Conn& c, int64_t id, const std::optional<std::string>& model,
                      const std::optional<std::string>& provider_id,
                      const std::optional<std::string>& provider_model);
void set_hermes_session_id(Conn& c, int64_t id, std::string_view session_id);
void clear_hermes_session_id(Conn& c, int64_t id);
// Exactly one of provider and model present: Invalid "Pi provider 与 model 必须同时设置或同时清空".
Task set_pi_config(Conn& c, int64_t id, const std::optional<std::string>& provider,
                   const std::optional<std::string>& model,
                   std::optional<PiThinkingLevel> thinking);
Task set_dsh_config(Conn& c, int64_t id, const std::optional<std::string>& preset,
                    const std::optional<std::string>& model,
                    const std::optional<std::string>& permission);
void clear_session_id_for_kind(Conn& c, int64_t id, CliKind kind);
Task update_task_config(Conn& c, int64_t id, Model model, Effort effort, PermissionMode mode,
                        std::optional<CliKind> kind, const std::optional<std::string>& provider_id,
                        const std::optional<std::string>& provider_model);
// A changed permission empties the OpenCode session id (the next turn opens a session
// with the new rules) and keeps the emptied session among the task's earlier ones.
Task update_opencode_permission(Conn& c, int64_t id, const std::optional<std::string>& permission);
// Makes the task's configuration the default for new tasks; a failing write is logged only.
void remember_task_config(Conn& c, int64_t id);

}  // namespace tw::store
