// Readers of single Claude Code / Qoder transcript lines. The history reader, the
// counters and the cut/edit code all use these, so that what the history numbers as a
// user message and where an edit cuts can never disagree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/claude/session_files.h"
#include "session/line_json.h"
#include "session/nested_records.h"

namespace tw::session::detail {

std::string user_content_text(El blocks);
bool is_interrupt_marker(El blocks);
bool has_text_or_image_block(El blocks);
// The single predicate deciding which lines are the user's own messages.
bool is_real_user_message(El line);
// The line is left out of the history (meta, transcript-only, compact summary,
// task notification).
bool is_hidden_line(El line);
std::string tool_result_text(std::optional<El> content);
std::optional<std::string> injected_coordinator_message(El line);
std::vector<std::string> question_texts(El questions);
std::string thinking_text(El blocks);
std::string text_block_text(El blocks);
std::optional<Usage> usage_from_message(El line);
std::optional<WorkflowToolResult> workflow_tool_result(El line);
std::optional<std::string> first_tool_result_use_id(El content);

}  // namespace tw::session::detail
