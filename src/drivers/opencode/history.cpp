#include "drivers/opencode/opencode.h"
#include "drivers/opencode/text_util.h"

namespace tw::opencode {

namespace {

namespace hist = session::hist;
using detail::member;
using detail::string_member;
using detail::string_or_empty;
using detail::value_or_null;

constexpr std::string_view kAbortedToolError = "Tool execution aborted";

// A JSON integer that fits 64 signed bits (milliseconds); anything else is absent.
std::optional<int64_t> millis(const Json& time, std::string_view key) {
  const Json* m = member(time, key);
  if (!m) return std::nullopt;
  if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<int64_t>();
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

void user_entry(const Json& info, const Json& parts, std::vector<HistoryEntry>& out) {
  std::string text;
  for (const auto& t : collect_text_part_texts(parts)) text += t;
  hist::User user;
  user.segments.push_back(session::seg::Text{text});
  user.text = std::move(text);
  const Json* time = member(info, "time");
  if (time) {
    user.started_at_ms = millis(*time, "created");
    user.ended_at_ms = millis(*time, "completed");
  }
  out.push_back(std::move(user));
}

void assistant_entries(const Json& parts, std::vector<HistoryEntry>& out) {
  if (!parts.is_array()) return;
  bool interrupted = false;
  for (const auto& part : parts) {
    const std::string* type = string_member(part, "type");
    if (!type) continue;
    if (*type == "reasoning" || *type == "text") {
      std::string text = string_or_empty(part, "text");
      if (text.empty()) continue;
      if (*type == "reasoning") {
        out.push_back(hist::Thinking{std::move(text), {}, {}, {}});
      } else {
        out.push_back(hist::Assistant{std::move(text), {}});
      }
    } else if (*type == "tool") {
      const Json* state = member(part, "state");
      if (!state) continue;
      std::string status = string_or_empty(*state, "status");
      if (status != "completed" && status != "error") continue;
      std::string tool = string_or_empty(part, "tool");
      auto [name, input] = normalize_opencode_tool(tool, value_or_null(*state, "input"));
      hist::ToolCall call;
      call.tool_use_id = string_or_empty(part, "callID");
      call.name = std::move(name);
      call.input = session::RawJson::from(input);
      if (status == "completed") {
        std::string result = string_or_empty(*state, "output");
        if (tool == "skill") result = clean_opencode_skill_output(result);
        if (tool == "read") result = clean_opencode_read_output(result);
        call.result = std::move(result);
      } else {
        std::string error = string_or_empty(*state, "error");
        if (error == kAbortedToolError) interrupted = true;
        call.result = std::move(error);
        call.is_error = true;
      }
      out.push_back(std::move(call));
    }
  }
  if (interrupted) out.push_back(hist::SystemNote{"已被你中断"});
}

}  // namespace

bool is_text_block(const Json& value) {
  const std::string* type = string_member(value, "type");
  return type && *type == "text";
}

std::vector<std::string> collect_text_part_texts(const Json& parts) {
  std::vector<std::string> out;
  if (!parts.is_array()) return out;
  for (const auto& part : parts) {
    if (is_text_block(part)) out.push_back(string_or_empty(part, "text"));
  }
  return out;
}

std::vector<HistoryEntry> opencode_history_from_messages(const std::vector<Json>& messages) {
  static const Json kNone;
  std::vector<HistoryEntry> out;
  for (const auto& message : messages) {
    const Json* info = member(message, "info");
    const Json* parts = member(message, "parts");
    const Json& i = info ? *info : kNone;
    const Json& p = parts ? *parts : kNone;
    std::string role = string_or_empty(i, "role");
    if (role == "user") {
      user_entry(i, p, out);
    } else if (role == "assistant") {
      assistant_entries(p, out);
    }
  }
  return out;
}

}  // namespace tw::opencode
