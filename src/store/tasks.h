// The `tasks` table: the task record, its JSON form, and the statements that list, insert,
// change and archive tasks. Records are returned by value, owned by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/connection.h"
#include "store/enums.h"

namespace tw::store {

struct Task {
  int64_t id = 0;
  int64_t workspace_id = 0;
  std::string title;
  std::optional<std::string> claude_session_id;
  TaskStatus status = TaskStatus::kIdle;
  Model model = Model::kOpus;
  Effort effort = Effort::kHigh;
  PermissionMode permission_mode = PermissionMode::kDefault;
  CliKind cli_kind = CliKind::kClaude;
  bool unread = false;
  std::string created_at;
  std::string last_activity_at;
  std::optional<std::string> pinned_at, provider_id, provider_model, worktree_path,
      worktree_branch, archived_at;
  CodexEffort codex_effort = CodexEffort::kMedium;
  CodexApproval codex_approval = CodexApproval::kAuto;
  std::optional<std::string> codex_model, codex_provider_id, codex_provider_model,
      codex_thread_id;
  std::string codex_relay_pinned_model, codex_relay_placeholder;
  std::optional<std::string> opencode_session_id, opencode_model, opencode_provider_id,
      opencode_provider_model, opencode_agent, opencode_permission;
  OpencodeEffort opencode_effort = OpencodeEffort::kDefault;
  std::optional<std::string> kimi_session_id, kimi_model, kimi_mode, kimi_thinking,
      qoder_session_id, qoder_model;
  QoderEffort qoder_effort = QoderEffort::kDefault;
  PermissionMode qoder_permission = PermissionMode::kDefault;
  std::optional<uint64_t> qoder_context_window;
  std::optional<std::string> hermes_session_id, hermes_model, hermes_provider_id,
      hermes_provider_model, pi_provider, pi_model;
  std::optional<PiThinkingLevel> pi_thinking;
  std::optional<std::string> dsh_preset, dsh_model, dsh_permission;
  std::optional<int64_t> group_id;
  std::optional<std::string> member_id;
};

// Compact JSON object with all 54 keys in the record's order, null for absent values.
std::string task_to_json(const Task& t);
std::string tasks_to_json(std::span<const Task> tasks);

Task get_task(Conn& c, int64_t id);  // any failure: NotFound "task {id}"
std::vector<Task> list_tasks(Conn& c, int64_t workspace_id);
// The same listing as the JSON array tasks_to_json(list_tasks(...)) writes, byte for byte,
// written straight from the rows.
std::string list_tasks_json(Conn& c, int64_t workspace_id);
// The same text in pieces: whenever at least `piece_size` bytes of whole rows are written
// they go to `piece`; what is left (at least the closing bracket) is returned.
std::string list_tasks_json(Conn& c, int64_t workspace_id, size_t piece_size,
                            const std::function<void(std::string)>& piece);
std::vector<Task> list_all_tasks(Conn& c);
std::optional<std::string> get_task_worktree_path(Conn& c, int64_t id);  // no row: NotFound
std::optional<std::pair<int64_t, std::string>> get_task_group_member(Conn& c, int64_t id);
Task insert_task(Conn& c, int64_t workspace_id, std::string_view title, Model model,
                 Effort effort, PermissionMode mode, CliKind kind,
                 const std::optional<std::string>& provider_id,
                 const std::optional<std::string>& provider_model);
void delete_task(Conn& c, int64_t id);
void rename_task(Conn& c, int64_t id, std::string_view title);  // blank: Invalid "title 不能为空"
void set_task_pinned(Conn& c, int64_t id, bool pinned);
void set_task_status(Conn& c, int64_t id, TaskStatus status);
void set_task_unread(Conn& c, int64_t id, bool unread);
void touch_task_activity(Conn& c, int64_t id);
void set_task_archived(Conn& c, int64_t id, bool archived);
void set_task_cli_kind(Conn& c, int64_t id, CliKind kind);
Task set_task_worktree(Conn& c, int64_t id, const std::optional<std::string>& path,
                       const std::optional<std::string>& branch);
Task update_task_model_config(Conn& c, int64_t id, Model model, Effort effort,
                              PermissionMode mode, const std::optional<std::string>& provider_id,
                              const std::optional<std::string>& provider_model);
void set_claude_session_id(Conn& c, int64_t id, std::string_view session_id);
void clear_claude_session_id(Conn& c, int64_t id);
void clear_all_session_ids(Conn& c, int64_t id);  // hermes_session_id is kept
void set_task_group_member(Conn& c, int64_t id, int64_t group_id, std::string_view member_id);
// now − count months ("months"), − count hours ("hours"), − count days (anything else).
std::chrono::system_clock::time_point auto_archive_cutoff(std::chrono::system_clock::time_point now,
                                                          uint32_t count, std::string_view unit);
std::vector<int64_t> auto_archive_tasks(Conn& c, uint32_t count, std::string_view unit,
                                        std::span<const int64_t> excluded);
int64_t reset_running_to_idle(Conn& c);

// A turn's final status that the store refused (a full disk) is kept by the connection, so
// that the task does not stay running. `keep_unsaved_status` answers true when no retry is
// under way yet: the caller then starts one. `store_unsaved_statuses` writes what is kept,
// each with the task's last activity, and answers what it wrote; a task that no longer
// reads running was settled otherwise and is dropped. It stops at the first write refused
// again, keeping that one and the rest, with the store's reason; `again` says some are still
// kept and the retry goes on (else it has ended). A later status stored for the task drops
// its entry.
struct UnsavedStatusesStored {
  std::vector<std::pair<int64_t, TaskStatus>> written;
  std::optional<std::string> refused;
  bool again = false;
};
bool keep_unsaved_status(Conn& c, int64_t id, TaskStatus status);
UnsavedStatusesStored store_unsaved_statuses(Conn& c);

}  // namespace tw::store
