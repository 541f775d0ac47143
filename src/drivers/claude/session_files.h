// Claude Code and Qoder session files: where they lie, their transcript lines, the history
// read from them, and the fork, rewind and roll-back edits. Included through claude.h.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/display_event.h"
#include "session/files.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "session/text_rules.h"

namespace tw::session {

// ---------------------------------------------------------------------------------------
// Session file locations. `qoder` chooses ".qoder" over ".claude". The home folder is
// $HOME (else the password database). Builders only join paths; they refuse a session
// id that is not a single path component and fail with AppError::internal "no home dir".

fs::path home_dir_or_throw();
std::string claude_project_dir_name(std::string_view cwd);
fs::path claude_project_dir(bool qoder, std::string_view cwd);
fs::path claude_session_transcript_path(bool qoder, std::string_view cwd, std::string_view session_id);
fs::path claude_session_sidecar_path(bool qoder, std::string_view cwd, std::string_view session_id);
fs::path claude_session_subagents_dir(bool qoder, std::string_view cwd, std::string_view session_id);
fs::path claude_session_workflows_dir(bool qoder, std::string_view cwd, std::string_view session_id);

std::string locate_session_transcript(bool qoder, std::optional<std::string_view> worktree,
                                      std::string_view workspace,
                                      std::optional<std::string_view> session_id);
bool session_transcript_exists(std::optional<std::string_view> session_id, bool qoder, std::string_view cwd);
std::optional<std::string> last_entered_worktree(const fs::path& transcript);
bool transcript_records_worktree(std::optional<std::string_view> session_id, bool qoder, std::string_view cwd);
std::optional<Usage> claude_transcript_last_usage(std::string_view content);
// The usage of one transcript line or message (its `usage`, else `message.usage`).
std::optional<Usage> claude_usage_from_message(const Json& line);

// ---------------------------------------------------------------------------------------
// Transcript line readers of the history reader and the cut/edit code. They take one
// line's JSON text (parsed internally with a fast reader) or a parsed value.

bool is_real_user_message(const Json& line);
bool is_real_user_message_text(std::string_view line);
std::string user_content_text(const Json& blocks);
bool is_interrupt_marker(const Json& blocks);
bool has_text_or_image_block(const Json& blocks);
std::string tool_result_text(const Json* content);
std::optional<std::string> injected_coordinator_message(const Json& line);
std::optional<std::pair<std::string, std::string>> parse_send_message_tool_input(std::string_view tool_name, const Json& input);
std::optional<std::string> send_message_tool_target(std::string_view tool_name, const Json& input);

// ---------------------------------------------------------------------------------------
// Claude Code / Qoder history.

std::vector<HistoryEntry> parse_claude_history(std::string_view transcript, const CommandNames& known,
                                               std::optional<std::string_view> sidecar,
                                               const std::optional<fs::path>& subagents_dir);
std::vector<HistoryEntry> parse_subagent_transcript(std::string_view transcript, std::string_view parent_tool_use_id);

// load_history for a Claude Code or Qoder task: missing transcript gives an empty list.
std::vector<HistoryEntry> read_claude_session_history(bool qoder, std::string_view cwd,
                                                      std::string_view session_id,
                                                      const CommandNames& known);
// The same session as a search reads it: the entries of read_claude_session_history, in its
// order and with their roles, texts and parent tool-use ids but little else, handed to
// `take` until it answers false. The sub-agent transcripts are not read: their entries all
// come last and all belong to sub-agents, which a search passes over. The same failures.
void search_claude_session_history(bool qoder, std::string_view cwd, std::string_view session_id,
                                   const std::function<bool(const HistoryEntry&)>& take);

// ---------------------------------------------------------------------------------------
// Session mutation (fork, rewind, roll back, orphaned sub-agents).

struct RewindOutcome {
  fs::path backup_path;
  std::set<std::string> kept_tool_use_ids;
};
struct RollbackOutcome {
  bool rewritten = false;
  bool earlier_prompts_kept = false;
};

std::set<std::string> read_prompt_ids(const fs::path& transcript);
uint64_t count_user_messages(const fs::path& transcript);
RollbackOutcome rollback_jsonl(const fs::path& transcript, const std::set<std::string>& keep);
RewindOutcome rewind_transcript(const fs::path& transcript, uint64_t user_message_index,
                                const Clock& now = system_now_ms);
size_t cleanup_orphan_subagents(const fs::path& folder, const std::set<std::string>& kept,
                                const Clock& now = system_now_ms);

struct SessionFiles {
  fs::path transcript;
  fs::path sidecar;
  fs::path subagents_dir;
};
// Builds the three paths of one session (checks the id).
SessionFiles claude_session_files(bool qoder, std::string_view cwd, std::string_view session_id);
void fork_claude_session_files(const SessionFiles& source, const SessionFiles& target,
                               uint64_t through_user_ordinal, const Clock& now = system_now_ms);

// ---------------------------------------------------------------------------------------
// Sub-agent and workflow transcripts.

struct WorkflowRun {
  std::string task_id;
  std::string tool_use_id;
  std::string name;
  std::string status;
  std::vector<WorkflowPhase> phases;
  std::vector<WorkflowAgent> agents;
  std::optional<std::string> result;
  std::optional<SubAgentUsage> usage;
  bool operator==(const WorkflowRun&) const = default;
};
Json workflow_run_to_value(const WorkflowRun& run);
std::string serialize_workflow_run(const WorkflowRun& run);

struct WorkflowLaunch {
  std::string tool_use_id;
  std::string run_id;
  std::string transcript_dir;
  bool operator==(const WorkflowLaunch&) const = default;
};

std::optional<std::string> find_subagent_by_name(const fs::path& subagents_dir, std::string_view name);
std::optional<WorkflowRun> read_workflow_run(std::string_view record, std::string_view tool_use_id,
                                             std::string_view fallback_task_id);
std::vector<WorkflowPhase> read_workflow_phases(const Json& phases);
std::vector<WorkflowAgent> read_workflow_agents(const Json& progress, const std::vector<WorkflowPhase>& phases);
std::optional<fs::path> workflow_agent_transcript_path(const fs::path& workflows_dir, std::string_view agent_id);
std::vector<HistoryEntry> parse_workflow_agent_transcript(const fs::path& transcript);
std::vector<std::pair<std::string, std::string>> workflow_runs_from_transcript(std::string_view transcript);
std::vector<WorkflowLaunch> scan_workflow_launches(std::string_view transcript);
std::optional<std::string> find_tool_result_use_id(const Json& content);
// The asynchronous workflow launch recorded on one transcript line (the driver's reader).
struct WorkflowToolResult {
  std::string task_id;
  std::string run_id;
  std::string tool_use_id;
  std::string summary;
  std::string transcript_dir;
};
std::optional<WorkflowToolResult> parse_workflow_tool_result(const Json& line);

}  // namespace tw::session
