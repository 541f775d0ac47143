// Display events, user message segments, the session sidecar and the readers and
// mutators of Claude Code / Qoder session files. Every value returned here is owned by
// the caller; nothing in this room keeps state between calls except the emitter's hooks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"

namespace tw::session {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------
// Nested records shared by display events, history entries and workflow runs.

struct Usage {
  uint64_t input_tokens = 0;
  uint64_t cache_creation_input_tokens = 0;
  uint64_t cache_read_input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<double> used_ratio;  // written as null when not finite
  bool operator==(const Usage&) const = default;
};

struct SubAgentUsage {
  uint64_t total_tokens = 0;
  uint64_t tool_uses = 0;
  uint64_t duration_ms = 0;
  bool operator==(const SubAgentUsage&) const = default;
};

struct WorkflowPhase {
  uint32_t index = 0;
  std::string title;
  bool operator==(const WorkflowPhase&) const = default;
};

struct WorkflowAgent {
  uint32_t index = 0;
  std::string label;
  uint32_t phase_index = 0;
  std::string phase_title;
  std::optional<std::string> model;
  std::string state;
  std::optional<std::string> agent_id;
  bool operator==(const WorkflowAgent&) const = default;
};

struct ContextItem {
  std::string name;
  std::string text;
  bool operator==(const ContextItem&) const = default;
};

std::string serialize_usage(const Usage& usage);
Json usage_to_value(const Usage& usage);
Json sub_agent_usage_to_value(const SubAgentUsage& usage);
Json workflow_phase_to_value(const WorkflowPhase& phase);
Json workflow_agent_to_value(const WorkflowAgent& agent);

// ---------------------------------------------------------------------------------------
// Display events: what a driver reports during a turn. One struct per kind; the JSON
// member `kind` comes from kKind and the members follow in declaration order.

namespace ev {
using Opt = std::optional<std::string>;

struct Init { static constexpr std::string_view kKind = "init"; std::string session_id; };
struct AssistantText { static constexpr std::string_view kKind = "assistant_text"; std::string text; Opt parent_tool_use_id; };
struct AssistantDelta { static constexpr std::string_view kKind = "assistant_delta"; std::string text; Opt parent_tool_use_id; };
struct ThinkingDelta { static constexpr std::string_view kKind = "thinking_delta"; std::string text; Opt parent_tool_use_id; };
struct Thinking { static constexpr std::string_view kKind = "thinking"; std::string text; Opt parent_tool_use_id; };
struct ToolUse { static constexpr std::string_view kKind = "tool_use"; std::string tool_use_id; std::string name; Json input; Opt parent_tool_use_id; };
struct ToolResult { static constexpr std::string_view kKind = "tool_result"; std::string tool_use_id; std::string content; bool is_error = false; Opt parent_tool_use_id; };
struct SubAgentPromptInjected { static constexpr std::string_view kKind = "sub_agent_prompt_injected"; std::string text; Opt parent_tool_use_id; };
struct AskUserQuestion { static constexpr std::string_view kKind = "ask_user_question"; std::string request_id; Json questions; };
struct PermissionRequest { static constexpr std::string_view kKind = "permission_request"; std::string request_id; std::string tool_name; Json input; };
// tool_use_id is written as null when absent (the only such field among the kinds).
struct ControlPermission { static constexpr std::string_view kKind = "control_permission"; std::string request_id; std::string tool_name; Json input; Opt tool_use_id; };
struct InteractionResolved { static constexpr std::string_view kKind = "interaction_resolved"; std::string request_id; std::optional<Json> answers; Opt behavior; };
struct Result { static constexpr std::string_view kKind = "result"; bool is_error = false; };
struct SystemNote { static constexpr std::string_view kKind = "system_note"; std::string text; Opt level; };
struct ContextInjection { static constexpr std::string_view kKind = "context_injection"; std::string label; std::string source; std::vector<ContextItem> items; std::string text; };
struct UsageReport { static constexpr std::string_view kKind = "usage"; Usage usage; };
struct UserEcho { static constexpr std::string_view kKind = "user_echo"; std::string uuid; };
struct UserSendCanceled { static constexpr std::string_view kKind = "user_send_canceled"; uint32_t ord = 0; };
struct WorkflowTaskStarted { static constexpr std::string_view kKind = "workflow_task_started"; std::string task_id; std::string tool_use_id; std::string workflow_name; std::string summary; };
struct BgTaskStarted { static constexpr std::string_view kKind = "bg_task_started"; std::string task_id; std::string tool_use_id; std::string task_kind; std::string description; Opt subagent_type; };
struct WorkflowTaskProgress { static constexpr std::string_view kKind = "workflow_task_progress"; std::string task_id; std::string tool_use_id; std::vector<WorkflowPhase> phases; std::vector<WorkflowAgent> agents; std::optional<SubAgentUsage> usage; };
struct WorkflowTaskUpdated { static constexpr std::string_view kKind = "workflow_task_updated"; std::string task_id; std::string status; };
struct WorkflowTaskNotification { static constexpr std::string_view kKind = "workflow_task_notification"; std::string task_id; std::string tool_use_id; std::string status; std::string summary; Opt output_file; std::optional<SubAgentUsage> usage; Opt result; };

// The field set shared by the Pi and dsh sub-agent lifecycle kinds.
struct SubAgentLifecycle {
  Opt tool_use_id;
  std::string agent_id;
  Opt agent_type;
  Opt description;
  std::string status;
  Opt result;
  std::optional<uint64_t> duration_ms;
  std::optional<uint64_t> tokens;
  std::optional<uint64_t> tool_uses;
  Opt error;
};
struct PiSubAgentLifecycle : SubAgentLifecycle { static constexpr std::string_view kKind = "pi_sub_agent_lifecycle"; };
struct DshSubAgentLifecycle : SubAgentLifecycle { static constexpr std::string_view kKind = "dsh_sub_agent_lifecycle"; };
struct Unknown { static constexpr std::string_view kKind = "unknown"; std::string raw; };
}  // namespace ev

using DisplayEvent = std::variant<
    ev::Init, ev::AssistantText, ev::AssistantDelta, ev::ThinkingDelta, ev::Thinking, ev::ToolUse,
    ev::ToolResult, ev::SubAgentPromptInjected, ev::AskUserQuestion, ev::PermissionRequest,
    ev::ControlPermission, ev::InteractionResolved, ev::Result, ev::SystemNote,
    ev::ContextInjection, ev::UsageReport, ev::UserEcho, ev::UserSendCanceled,
    ev::WorkflowTaskStarted, ev::BgTaskStarted, ev::WorkflowTaskProgress, ev::WorkflowTaskUpdated,
    ev::WorkflowTaskNotification, ev::PiSubAgentLifecycle, ev::DshSubAgentLifecycle, ev::Unknown>;

std::string_view display_event_kind(const DisplayEvent& event);
// Marks the events of a sub-agent: every assistant_text, assistant_delta, thinking_delta,
// thinking, tool_use and tool_result gets `parent` as its parentToolUseId (replacing any
// earlier one); other kinds pass unchanged.
std::vector<DisplayEvent> tag_subagent_events(std::vector<DisplayEvent> events, std::string_view parent);
// Compact JSON text with `kind` first and the fields in their fixed order.
std::string serialize_display_event(const DisplayEvent& event);
// The same members as a JSON value (nlohmann keeps its own key order).
Json display_event_to_value(const DisplayEvent& event);

// ---------------------------------------------------------------------------------------
// The per-task emitter: the one door through which a task's display event leaves the
// backend. Consumers see the event, in the order bots, bridge, group chat, before the
// window does; none can stop or change it. Hooks are empty until their subsystems fill
// them; a hook that throws is logged and the remaining steps still run.

using TaskEventHook = std::function<void(std::string_view task_id, const DisplayEvent& event)>;

struct TaskEventConsumers {
  TaskEventHook bots;       // bot_on_task_event
  TaskEventHook bridge;     // bridge_push_task_event
  TaskEventHook group_chat; // group_on_task_event
};

class TaskEventEmitter {
 public:
  // `*window` must outlive the emitter; it may be null (no window: only consumers run).
  explicit TaskEventEmitter(EventSink* window) : window_(window) {}

  // Replaces the consumers. Meant for start-up, before events flow; the
  // consumers of an `emit` already running are unaffected.
  void set_consumers(TaskEventConsumers consumers);

  // `event_name` is "event/" followed by the task id. Never throws.
  void emit_task_event(std::string_view task_id, std::string_view event_name, DisplayEvent event);
  // Same, with the event name built from the task id.
  void emit_task_event(std::string_view task_id, DisplayEvent event);

 private:
  EventSink* window_;
  std::shared_ptr<const TaskEventConsumers> consumers_ = std::make_shared<TaskEventConsumers>();
  mutable std::mutex mu_;
};

// ---------------------------------------------------------------------------------------
// User message segments. DisplaySegment (camel-case keys, live messages) and
// UserSegmentWire (snake-case keys, sidecar and history) are the same six variants with
// the same fields, so they share one C++ type; only their JSON writers and readers differ.

namespace seg {
struct Text { static constexpr std::string_view kKind = "text"; std::string text; bool operator==(const Text&) const = default; };
struct File { static constexpr std::string_view kKind = "file"; std::string abs_path; std::string name; std::string ext; bool operator==(const File&) const = default; };
struct Cmd { static constexpr std::string_view kKind = "cmd"; std::string name; bool operator==(const Cmd&) const = default; };
struct Image { static constexpr std::string_view kKind = "image"; std::string mime; std::string data_base64; bool operator==(const Image&) const = default; };
struct Audio { static constexpr std::string_view kKind = "audio"; std::string abs_path; std::string name; uint64_t duration_ms = 0; uint64_t bytes = 0; std::string transcript; bool operator==(const Audio&) const = default; };
struct WebElement { static constexpr std::string_view kKind = "web_element"; std::string url; std::string title; std::string tag; std::string text; std::string block; bool operator==(const WebElement&) const = default; };
}  // namespace seg

using Segment = std::variant<seg::Text, seg::File, seg::Cmd, seg::Image, seg::Audio, seg::WebElement>;
using DisplaySegment = Segment;
using UserSegmentWire = Segment;
using MessagePart = std::variant<seg::Text, seg::Image>;

// Writers (never fail). *_text is compact JSON; *_value the same members as a value.
std::string serialize_display_segment(const DisplaySegment& segment);
Json display_segment_to_value(const DisplaySegment& segment);
std::string serialize_display_segments(const std::vector<DisplaySegment>& segments);
Json display_segments_to_value(const std::vector<DisplaySegment>& segments);
std::string serialize_message_part(const MessagePart& part);
Json message_part_to_value(const MessagePart& part);
std::string serialize_message_parts(const std::vector<MessagePart>& parts);
std::string serialize_user_segment_wire(const UserSegmentWire& segment);
Json user_segment_wire_to_value(const UserSegmentWire& segment);

// Readers. On failure they throw ReadError whose what() is the serde-style message
// ("missing field `kind`", "unknown variant `x`, expected one of ...").
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a tagged value comes from decides which tag forms are accepted: JSON text and
// parsed values take only a string tag; buffered content (a companion device's request)
// also takes the variant's position as an unsigned integer.
enum class TagSource { kText, kValue, kBuffered };

DisplaySegment deserialize_display_segment_text(std::string_view json_text);
DisplaySegment deserialize_display_segment(const Json& value, TagSource source = TagSource::kValue);
MessagePart deserialize_message_part_text(std::string_view json_text);
MessagePart deserialize_message_part(const Json& value, TagSource source = TagSource::kValue);
std::vector<DisplaySegment> deserialize_display_segments_text(std::string_view json_text);
std::vector<DisplaySegment> deserialize_display_segments(const Json& value, TagSource source = TagSource::kValue);
std::vector<MessagePart> deserialize_message_parts_text(std::string_view json_text);
std::vector<MessagePart> deserialize_message_parts(const Json& value, TagSource source = TagSource::kValue);

// A JSON text given to a value reader would be read as one JSON string: refused at
// compile time (use the *_text readers).
void deserialize_display_segment(const char*, TagSource = TagSource::kValue) = delete;
void deserialize_message_part(const char*, TagSource = TagSource::kValue) = delete;
void deserialize_display_segments(const char*, TagSource = TagSource::kValue) = delete;
void deserialize_message_parts(const char*, TagSource = TagSource::kValue) = delete;

// The texts the backend derives from a composed message (the same rules the composer
// uses): the parts handed to the agent, the plain summary text, and the short label
// shown for a message the window did not compose.
std::vector<MessagePart> message_parts_from_segments(const std::vector<DisplaySegment>& segments);
std::string segments_summary_text(const std::vector<DisplaySegment>& segments);
std::string segments_short_label(const std::vector<DisplaySegment>& segments);

// ---------------------------------------------------------------------------------------
// History entries: the settled form of a conversation, as load_history answers it.

// One JSON value kept as its compact text, so that loading a large transcript does not
// build a tree per tool input. `text` is always valid compact JSON.
struct RawJson {
  std::string text = "null";
  Json value() const;
  static RawJson from(const Json& value);
  bool operator==(const RawJson&) const = default;
};

namespace hist {
using Opt = std::optional<std::string>;
struct User { static constexpr std::string_view kRole = "user"; std::string text; std::vector<UserSegmentWire> segments; std::optional<int64_t> started_at_ms; std::optional<int64_t> ended_at_ms; bool operator==(const User&) const = default; };
struct Assistant { static constexpr std::string_view kRole = "assistant"; std::string text; Opt parent_tool_use_id; bool operator==(const Assistant&) const = default; };
struct ToolCall { static constexpr std::string_view kRole = "tool_call"; std::string tool_use_id; std::string name; RawJson input; Opt result; bool is_error = false; Opt parent_tool_use_id; bool operator==(const ToolCall&) const = default; };
struct ToolAsk { static constexpr std::string_view kRole = "tool_ask"; std::string text; bool operator==(const ToolAsk&) const = default; };
struct Thinking { static constexpr std::string_view kRole = "thinking"; std::string text; Opt parent_tool_use_id; std::optional<int64_t> started_at_ms; std::optional<int64_t> ended_at_ms; bool operator==(const Thinking&) const = default; };
struct SystemNote { static constexpr std::string_view kRole = "system_note"; std::string text; bool operator==(const SystemNote&) const = default; };
struct ContextInjection { static constexpr std::string_view kRole = "context_injection"; std::string label; std::string source; std::vector<ContextItem> items; std::string text; bool operator==(const ContextInjection&) const = default; };
struct SubAgentPromptInjected { static constexpr std::string_view kRole = "sub_agent_prompt_injected"; std::string text; Opt parent_tool_use_id; bool operator==(const SubAgentPromptInjected&) const = default; };
}  // namespace hist

using HistoryEntry = std::variant<hist::User, hist::Assistant, hist::ToolCall, hist::ToolAsk,
                                  hist::Thinking, hist::SystemNote, hist::ContextInjection,
                                  hist::SubAgentPromptInjected>;

std::string serialize_history_entry(const HistoryEntry& entry);
Json history_entry_to_value(const HistoryEntry& entry);
// The answer of load_history: a JSON array of entries ("[]" when empty).
std::string serialize_history(const std::vector<HistoryEntry>& entries);

// ---------------------------------------------------------------------------------------
// Ids that become file names, and files rewritten whole.

// Throws AppError::invalid unless `id` can be one path component: not empty, not "." or
// "..", no "/", "\" or NUL. `what` names the id in the message ("session id").
void check_file_name_id(std::string_view id, std::string_view what);
bool is_file_name_id(std::string_view id);

// Writes `content` to `tmp` (a sibling of `target`), flushes it to disk and renames it
// over `target`, keeping target's permission bits when it exists. Throws AppError::io.
void replace_file_contents(const fs::path& target, const fs::path& tmp, std::string_view content);

// Milliseconds since the Unix epoch. Replaceable so tests can fix the backup names.
using Clock = std::function<int64_t()>;
int64_t system_now_ms();

// ---------------------------------------------------------------------------------------
// Session sidecar: <session>.segments.jsonl beside a Claude Code / Qoder transcript.

struct SidecarEntry {
  uint32_t v = 1;
  uint32_t ordinal = 0;
  int64_t ts_ms = 0;
  std::vector<UserSegmentWire> segments;
  bool operator==(const SidecarEntry&) const = default;
};

// One line without its line feed.
std::string serialize_sidecar_entry(const SidecarEntry& entry);
// Strict reader of one line: none when the line is not exactly one entry.
std::optional<SidecarEntry> parse_sidecar_entry(std::string_view line);

// Appends one line, creating the folder and the file. A file whose last byte is not a
// line feed (an earlier write cut short) gets one first, so the new entry stands alone.
void append_sidecar(const fs::path& path, const SidecarEntry& entry);
// Moves the sidecar aside to "<name>.bak.<ms>" instead of deleting it; never fails.
void delete_sidecar(const fs::path& path, const Clock& now = system_now_ms);
// Keeps the parsable lines whose ordinal is below `bound`, byte for byte; when none stays
// the file is moved aside like delete_sidecar. Throws AppError::io.
void truncate_sidecar_from_ordinal(const fs::path& path, uint32_t bound,
                                   const Clock& now = system_now_ms);

using SidecarSegments = std::unordered_map<uint32_t, std::vector<UserSegmentWire>>;
SidecarSegments parse_sidecar_segments(std::optional<std::string_view> text);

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
// Transcript line readers shared by the history reader and the cut/edit code. They take
// one line's JSON text (parsed internally with a fast reader) or a parsed value.

bool is_real_user_message(const Json& line);
bool is_real_user_message_text(std::string_view line);
std::optional<std::string> text_between(std::string_view s, std::string_view open, std::string_view close);
std::optional<std::string> command_text_from_tags(std::string_view text);
bool is_compact_notice(std::string_view text);
std::string user_content_text(const Json& blocks);
bool is_interrupt_marker(const Json& blocks);
bool has_text_or_image_block(const Json& blocks);
std::string tool_result_text(const Json* content);
std::optional<int64_t> parse_timestamp_ms(std::string_view text);
std::optional<std::string> injected_coordinator_message(const Json& line);
std::optional<std::pair<std::string, std::string>> parse_send_message_tool_input(std::string_view tool_name, const Json& input);
std::optional<std::string> send_message_tool_target(std::string_view tool_name, const Json& input);

using CommandNames = std::unordered_set<std::string>;
std::vector<UserSegmentWire> tokenize_user_text(std::string_view text, const CommandNames& known);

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
void copy_dir_recursive(const fs::path& source, const fs::path& target);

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

// ---------------------------------------------------------------------------------------
// Codex tool texts. Codex records file edits as apply_patch text and lets its `exec` tool
// run small scripts that call the agent's own tools; the history reader turns both into
// ordinary tool cards. Pure text functions; none of them fails. The Codex driver maps
// live file changes with the same functions, so that live and loaded cards agree.

struct ExecShellCommand {
  std::string command;
  std::optional<std::string> workdir;
  std::optional<uint64_t> timeout_ms;
  bool operator==(const ExecShellCommand&) const = default;
};
struct ExecApplyPatch {
  std::string patch;
  bool operator==(const ExecApplyPatch&) const = default;
};
struct ExecUpdatePlan {
  bool operator==(const ExecUpdatePlan&) const = default;
};
using ExecScriptCall = std::variant<ExecShellCommand, ExecApplyPatch, ExecUpdatePlan>;

// The calls "tools.<name>(…)" of an exec script, in text order (unknown tools skipped).
std::vector<ExecScriptCall> normalize_codex_exec_call(std::string_view script);
// The inside of a quoted script string with \" \' \\ \n \r \t undone.
std::string unescape_script_string(std::string_view s);

enum class PatchOpKind { kAdd, kDelete, kUpdate };
struct PatchFileOp {
  std::string path;
  PatchOpKind kind = PatchOpKind::kAdd;
  std::optional<std::string> move_to;  // update sections only
  std::string body;                    // body lines joined with "\n", plus a final "\n"
  bool operator==(const PatchFileOp&) const = default;
};
struct DiffHunk {
  std::string old_text;
  std::string new_text;
  bool operator==(const DiffHunk&) const = default;
};
std::vector<PatchFileOp> parse_apply_patch_text(std::string_view text);
std::vector<DiffHunk> parse_unified_diff_hunks(std::string_view diff);
// The content of an added file from its "+" lines; none when a line lacks the "+".
std::optional<std::string> split_text_lines(std::string_view body);

// (tool-use id, file-edit tool input): the unit of one file-edit card. Ids have the form
// "<call>:f<file index>:h<hunk index>".
using EditPair = std::pair<std::string, Json>;
void hunks_to_edit_inputs(const std::vector<DiffHunk>& hunks, std::string_view file_path,
                          std::string_view call_id, size_t file_index, std::vector<EditPair>& out);
std::vector<EditPair> fallback_file_edit(std::string_view call_id, size_t file_index,
                                         std::string_view path, std::string_view diff);
std::vector<EditPair> map_codex_file_change(std::string_view call_id, size_t file_index,
                                            std::string_view path, PatchOpKind kind,
                                            const std::optional<std::string>& move_to,
                                            std::string_view diff);
// Every file section of a patch text through map_codex_file_change, in order.
std::vector<EditPair> apply_patch_tool_calls(std::string_view base_id, std::string_view patch);
// One `tool_use` named "apply_patch" per pair, in order.
void edit_inputs_to_tool_uses(const std::vector<EditPair>& pairs, std::vector<DisplayEvent>& out);
// One `tool_result` per pair with the content "status: <status>"; the inputs are not used.
void edit_inputs_to_tool_results(const std::vector<EditPair>& pairs, std::string_view status,
                                 bool is_error, std::vector<DisplayEvent>& out);
// The `text` strings of the elements of a JSON array, in order.
std::vector<std::string> first_text_block(const Json& elements);
// True when the first "Exit code:" line of a tool output names an integer other than 0.
bool has_nonzero_exit_code(std::string_view output);

// How a shell command's tool card is decorated (file reads shown as reads, script
// runners named). The recognition of read commands belongs to the Codex driver, which
// installs its functions at start-up; until then commands are shown as they ran.
struct CodexShellHooks {
  std::function<void(std::string_view command, Json& input)> annotate_read_command;
  std::function<void(std::string_view command, Json& input)> annotate_script_runner;
  std::function<std::string(std::string_view command, std::string output)> normalize_read_output;
};
// Process-wide; meant for start-up, before histories are loaded.
void set_codex_shell_hooks(CodexShellHooks hooks);

// ---------------------------------------------------------------------------------------
// Codex rollout history: a thread's JSONL rollout files below the "sessions" folders.

// The relay gives Codex the home <data dir>/codex-relay-home when it runs through a model
// provider; set-up records its "sessions" folder here once. Empty path: not recorded.
void set_codex_relay_sessions_dir(fs::path dir);
std::optional<fs::path> codex_relay_sessions_dir();

// The Codex home's "sessions" (when the home can be determined), then the relay's.
std::vector<fs::path> codex_sessions_dir();
// Appends every "*.jsonl" file at any depth below `dir` (unsorted). Symbolic links to
// folders are not descended, so a link loop cannot trap the walk.
void walk_jsonl_files(const fs::path& dir, std::vector<fs::path>& out);
// The thread's rollout files (file name contains the id), stably sorted by file name.
// An empty id names no thread and finds nothing.
std::vector<fs::path> list_codex_rollout_files(std::string_view thread_id);
std::vector<fs::path> list_codex_rollout_files_in(const std::vector<fs::path>& dirs,
                                                  std::string_view thread_id);

// The lines of a thread's rollout files, in file order, kept as text: a thread can run
// to hundreds of megabytes and is parsed one line at a time when read. Lines are trimmed
// and empty ones dropped; a line that is not JSON stays here and is skipped by the
// readers, which is what a reader of parsed records would see.
class CodexRolloutLines {
 public:
  void add_file(std::string_view text);
  // Appends the file's lines; false (nothing added) when it cannot be read.
  bool add_file_at(const fs::path& path);
  size_t size() const { return spans_.size(); }
  std::string_view operator[](size_t i) const { return std::string_view(text_).substr(spans_[i].first, spans_[i].second); }

 private:
  void index_from(size_t base);
  std::string text_;
  std::vector<std::pair<size_t, size_t>> spans_;
};

CodexRolloutLines read_codex_rollout_lines(std::string_view thread_id);
CodexRolloutLines read_codex_rollout_files(const std::vector<fs::path>& files);
std::vector<HistoryEntry> parse_codex_rollout(const CodexRolloutLines& records);
std::optional<Usage> codex_rollout_token_usage(const CodexRolloutLines& records);
std::vector<HistoryEntry> load_codex_rollout_history(std::string_view thread_id);
std::optional<Usage> codex_rollout_last_usage(std::string_view thread_id);

// ---------------------------------------------------------------------------------------
// Kimi Code wire logs (agents/<agent>/wire.jsonl of a session folder).

namespace kimi {
struct UserPrompt { std::string text; bool operator==(const UserPrompt&) const = default; };
struct Text { std::string text; bool operator==(const Text&) const = default; };
struct Think { std::string text; bool operator==(const Think&) const = default; };
struct ToolCall { std::string tool_call_id; std::string name; Json input; bool operator==(const ToolCall&) const = default; };
struct ToolResult { std::string tool_call_id; std::string output; bool is_error = false; bool operator==(const ToolResult&) const = default; };
}  // namespace kimi
using KimiWireEntry = std::variant<kimi::UserPrompt, kimi::Text, kimi::Think, kimi::ToolCall, kimi::ToolResult>;

// A missing, unreadable or non-UTF-8 file gives the empty list.
std::vector<KimiWireEntry> parse_kimi_wire_history(const fs::path& wire_file);
std::vector<KimiWireEntry> parse_kimi_wire_text(std::string_view text);
std::vector<HistoryEntry> kimi_entries_to_history(const std::vector<KimiWireEntry>& entries,
                                                  const std::optional<std::string>& parent_tool_use_id);
// Kimi's Read/Edit/Write take `path`; the window expects `file_path`.
void normalize_file_tool_input(std::string_view tool_name, Json& input);
// Appends every "rollout-*.jsonl" file at any depth below `dir`, in listing order.
void collect_rollout_files(const fs::path& dir, std::vector<fs::path>& out);
std::string join_text_parts(const Json& elements);

}  // namespace tw::session
