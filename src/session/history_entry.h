// History entries: the settled form of a conversation, as load_history answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::session {

using Json = nlohmann::json;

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
// One question's answer as the card took it: each option chosen, then the user's own words.
struct AskedAnswer {
  std::string question;
  std::vector<std::string> answers;
  bool operator==(const AskedAnswer&) const = default;
};
// A family whose record keeps each answer apart also hands them apart (`answers`, written
// only when there are any), so the window joins them in its language as the card listed
// them; `text` stays the whole row for those who read only it.
struct ToolAsk {
  static constexpr std::string_view kRole = "tool_ask";
  std::string text;
  std::vector<AskedAnswer> answers;
  bool operator==(const ToolAsk&) const = default;
};
struct Thinking { static constexpr std::string_view kRole = "thinking"; std::string text; Opt parent_tool_use_id; std::optional<int64_t> started_at_ms; std::optional<int64_t> ended_at_ms; bool operator==(const Thinking&) const = default; };
// A note of the user's answer to a permission prompt also carries the answer (`behavior`) and
// the tool asked about, and for a question an agent put as its own options the option chosen,
// so the window words it as it worded the live one. A note kept from the end of a turn carries
// the live note's level ("warning", "error"), so the window styles it as it styled that one.
struct SystemNote {
  static constexpr std::string_view kRole = "system_note";
  std::string text;
  Opt behavior;
  Opt tool_name;
  Opt option_name;
  Opt level;
  bool operator==(const SystemNote&) const = default;
};
struct ContextInjection { static constexpr std::string_view kRole = "context_injection"; std::string label; std::string source; std::vector<ContextItem> items; std::string text; bool operator==(const ContextInjection&) const = default; };
struct SubAgentPromptInjected { static constexpr std::string_view kRole = "sub_agent_prompt_injected"; std::string text; Opt parent_tool_use_id; bool operator==(const SubAgentPromptInjected&) const = default; };
}  // namespace hist

using HistoryEntry = std::variant<hist::User, hist::Assistant, hist::ToolCall, hist::ToolAsk,
                                  hist::Thinking, hist::SystemNote, hist::ContextInjection,
                                  hist::SubAgentPromptInjected>;

// A call a stop cut short, read back as the stop ended its card live: interrupted by the user,
// failed. A call that has its result keeps it.
void read_cut_call_as_interrupted(hist::ToolCall& call);

std::string serialize_history_entry(const HistoryEntry& entry);
Json history_entry_to_value(const HistoryEntry& entry);
// The answer of load_history: a JSON array of entries ("[]" when empty).
std::string serialize_history(const std::vector<HistoryEntry>& entries);
// The same text, letting each entry go once it is written: a long history is then held
// about once, as entries or as text, instead of twice at its end.
std::string serialize_history(std::vector<HistoryEntry>&& entries);

}  // namespace tw::session
