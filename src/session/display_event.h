// Display events: what a driver reports during a turn. One struct per kind; the JSON
// member `kind` comes from kKind and the members follow in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/json_box.h"
#include "session/nested_records.h"

namespace tw::session {

using Json = nlohmann::json;

namespace ev {
using Opt = std::optional<std::string>;

struct Init { static constexpr std::string_view kKind = "init"; std::string session_id; };
struct AssistantText { static constexpr std::string_view kKind = "assistant_text"; std::string text; Opt parent_tool_use_id; };
struct AssistantDelta { static constexpr std::string_view kKind = "assistant_delta"; std::string text; Opt parent_tool_use_id; };
struct ThinkingDelta { static constexpr std::string_view kKind = "thinking_delta"; std::string text; Opt parent_tool_use_id; };
struct Thinking { static constexpr std::string_view kKind = "thinking"; std::string text; Opt parent_tool_use_id; };
struct ToolUse {
  static constexpr std::string_view kKind = "tool_use";
  std::string tool_use_id;
  std::string name;
  json::Box input;
  Opt parent_tool_use_id;
};
struct ToolResult { static constexpr std::string_view kKind = "tool_result"; std::string tool_use_id; std::string content; bool is_error = false; Opt parent_tool_use_id; };
struct SubAgentPromptInjected { static constexpr std::string_view kKind = "sub_agent_prompt_injected"; std::string text; Opt parent_tool_use_id; };
struct AskUserQuestion {
  static constexpr std::string_view kKind = "ask_user_question";
  std::string request_id;
  json::Box questions;
};
// tool_use_id names the tool call asked about, where the family tells it (left out otherwise).
struct PermissionRequest {
  static constexpr std::string_view kKind = "permission_request";
  std::string request_id;
  std::string tool_name;
  json::Box input;
  Opt tool_use_id;
};
// tool_use_id is written as null when absent (the only such field among the kinds).
struct ControlPermission {
  static constexpr std::string_view kKind = "control_permission";
  std::string request_id;
  std::string tool_name;
  json::Box input;
  Opt tool_use_id;
};
struct InteractionResolved {
  static constexpr std::string_view kKind = "interaction_resolved";
  std::string request_id;
  std::optional<json::Box> answers;
  Opt behavior;
};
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
// A failed model call the agent is about to try again: which attempt comes next, of how
// many, after how long, and why the last one failed. One per retry; the window shows the
// latest of a turn in one place.
struct ApiRetry { static constexpr std::string_view kKind = "api_retry"; uint64_t attempt = 0; uint64_t max_retries = 0; uint64_t retry_delay_ms = 0; std::optional<uint64_t> error_status; Opt error; };
// The code checkpoint of user message `ord` could not be taken, and why; the window tells
// it under that message, which has nothing to roll back to.
struct CheckpointFailed { static constexpr std::string_view kKind = "checkpoint_failed"; uint32_t ord = 0; std::string reason; };
}  // namespace ev

using DisplayEvent = std::variant<
    ev::Init, ev::AssistantText, ev::AssistantDelta, ev::ThinkingDelta, ev::Thinking, ev::ToolUse,
    ev::ToolResult, ev::SubAgentPromptInjected, ev::AskUserQuestion, ev::PermissionRequest,
    ev::ControlPermission, ev::InteractionResolved, ev::Result, ev::SystemNote,
    ev::ContextInjection, ev::UsageReport, ev::UserEcho, ev::UserSendCanceled,
    ev::WorkflowTaskStarted, ev::BgTaskStarted, ev::WorkflowTaskProgress, ev::WorkflowTaskUpdated,
    ev::WorkflowTaskNotification, ev::PiSubAgentLifecycle, ev::DshSubAgentLifecycle, ev::Unknown,
    ev::ApiRetry, ev::CheckpointFailed>;

std::string_view display_event_kind(const DisplayEvent& event);
// Marks the events of a sub-agent: every assistant_text, assistant_delta, thinking_delta,
// thinking, tool_use and tool_result gets `parent` as its parentToolUseId (replacing any
// earlier one); other kinds pass unchanged.
std::vector<DisplayEvent> tag_subagent_events(std::vector<DisplayEvent> events, std::string_view parent);
// Compact JSON text with `kind` first and the fields in their fixed order.
std::string serialize_display_event(const DisplayEvent& event);
// The same members as a JSON value (nlohmann keeps its own key order).
Json display_event_to_value(const DisplayEvent& event);

}  // namespace tw::session
