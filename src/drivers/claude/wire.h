// The CLI's wire: the command line of a stream-JSON session, the input lines written to
// it, and the mapping of each output line to display events. Pure functions; included
// through claude.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drivers/claude/session_files.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/enums.h"

namespace tw::claude {

using Json = nlohmann::json;
using session::DisplayEvent;
using store::PermissionMode;

// ---------------------------------------------------------------------------------------
// Command lines

// Arguments of a long-lived stream-JSON session (without the program name). Qoder takes
// no "--verbose" but its effort and context window; Claude Code ignores those two.
std::vector<std::string> build_claude_args(bool qoder, std::string_view model, PermissionMode mode,
                                           const std::optional<std::string>& qoder_effort,
                                           std::optional<uint64_t> context_window,
                                           const std::optional<std::string>& session_id);
// Qoder's "--context-window" text: whole MiB become millions, whole KiB thousands.
std::string qoder_context_window_text(uint64_t tokens);
// The folder name under "projects" of a working directory (one '-' per non-alphanumeric
// character); the session room owns the rule, shared by every transcript reader.
using session::claude_project_dir_name;

// ---------------------------------------------------------------------------------------
// Stream-JSON input lines. nlohmann::json keeps object keys in byte order, which is the
// order the CLI has always been sent; line_text() gives the exact bytes written.

Json claude_content_blocks(const session::MessagePart& part);
Json claude_user_message_line(const std::vector<session::MessagePart>& parts);
Json claude_allow_response(std::string_view request_id, Json updated_input);
Json claude_deny_response(std::string_view request_id, std::string_view message);
Json claude_answer_response(std::string_view request_id, Json questions, Json answers);
Json claude_interrupt_request(std::string_view request_id);
// Compact JSON, invalid UTF-8 replaced, followed by one line feed.
std::string line_text(const Json& line);

// ---------------------------------------------------------------------------------------
// Output line mapping: one line of the CLI's standard output → exactly one display event.

DisplayEvent claude_line_to_events(std::string_view line);
// The event of a text or thinking delta line, read without building a tree; exactly what
// claude_line_to_events answers for it. Nothing for any other line.
std::optional<DisplayEvent> claude_stream_delta(std::string_view line);
// The CLI's report that it could not write part of its session's files (its transcript, on
// a full disk): what it could not write and why, as one text ("transcript: ENOSPC"). Nothing
// for any other line.
std::optional<std::string> claude_session_writes_lost(std::string_view line);
// Token usage of a parsed line: its `usage`, only when absent `message.usage`.
std::optional<session::Usage> claude_usage_from_message(const Json& line);
std::optional<session::SubAgentUsage> parse_subagent_usage(const Json* value);
// The text of a tool result's `content` (strings, text blocks joined by '\n', else JSON).
std::string tool_result_text(const Json* content);
std::pair<std::vector<session::WorkflowPhase>, std::vector<session::WorkflowAgent>>
parse_workflow_progress(const Json* value);

// Usage of a main-thread assistant line (not a sidechain, no parent tool use).
std::optional<session::Usage> main_thread_usage(std::string_view line);
// Qoder's `usage.context_usage_ratio` of a result line.
std::optional<double> qoder_context_ratio(bool qoder, std::string_view line);
// The events that close a turn: `usage` (when a usage or a ratio is known), then `result`.
std::vector<DisplayEvent> turn_end_events(const std::optional<session::Usage>& last_usage,
                                          bool is_error, std::optional<double> ratio);

}  // namespace tw::claude
