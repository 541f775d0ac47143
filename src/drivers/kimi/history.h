// Kimi Code wire logs read as history. Included through kimi.h.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/json_box.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::session {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Kimi Code wire logs (agents/<agent>/wire.jsonl of a session folder).

namespace kimi {
struct UserPrompt { std::string text; bool operator==(const UserPrompt&) const = default; };
struct Text { std::string text; bool operator==(const Text&) const = default; };
struct Think { std::string text; bool operator==(const Think&) const = default; };
struct ToolCall {
  std::string tool_call_id;
  std::string name;
  json::Box input;
  bool operator==(const ToolCall&) const = default;
};
struct ToolResult { std::string tool_call_id; std::string output; bool is_error = false; bool operator==(const ToolResult&) const = default; };
}  // namespace kimi
using KimiWireEntry = std::variant<kimi::UserPrompt, kimi::Text, kimi::Think, kimi::ToolCall, kimi::ToolResult>;

// A missing, unreadable or non-UTF-8 file gives the empty list.
std::vector<KimiWireEntry> parse_kimi_wire_history(const fs::path& wire_file);
std::vector<KimiWireEntry> parse_kimi_wire_text(std::string_view text);
// The text of the log's first user prompt, the log read a line at a time; none when there
// is none or the log is not a regular file that reads whole as UTF-8.
std::optional<std::string> kimi_first_user_prompt(const fs::path& wire_file);
std::vector<HistoryEntry> kimi_entries_to_history(const std::vector<KimiWireEntry>& entries,
                                                  const std::optional<std::string>& parent_tool_use_id);
// Kimi's Read/Edit/Write take `path`; the window expects `file_path`.
void normalize_file_tool_input(std::string_view tool_name, Json& input);
std::string join_text_parts(const Json& elements);

}  // namespace tw::session
