// Display events, user message segments, the session sidecar and history entries: what
// every driver produces and every reader of history consumes. The families' own session
// files are read by their drivers. Every value returned here is owned by the caller;
// nothing in this room keeps state between calls except the emitter's hooks.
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

#include "base/core/events.h"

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
// Copies a folder's tree; symbolic links inside are skipped (logged), never followed.
// Throws AppError::io.
void copy_dir_recursive(const fs::path& source, const fs::path& target);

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
// Rules over user texts: slash-command tags, compaction notices, time stamps and the
// tokenizer that turns a typed text back into segments.

std::optional<std::string> text_between(std::string_view s, std::string_view open, std::string_view close);
std::optional<std::string> command_text_from_tags(std::string_view text);
bool is_compact_notice(std::string_view text);
std::optional<int64_t> parse_timestamp_ms(std::string_view text);

using CommandNames = std::unordered_set<std::string>;
std::vector<UserSegmentWire> tokenize_user_text(std::string_view text, const CommandNames& known);

}  // namespace tw::session
