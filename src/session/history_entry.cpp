#include "session/records.h"

namespace tw::session {

using detail::ObjectWriter;

Json RawJson::value() const { return Json::parse(text); }
RawJson RawJson::from(const Json& value) { return RawJson{detail::compact(value)}; }

namespace {

void fields(ObjectWriter& w, const hist::User& e) {
  w.str("text", e.text);
  detail::write_segments(w.key("segments"), e.segments, /*snake_case=*/true);
  w.null_i64("started_at_ms", e.started_at_ms);
  w.null_i64("ended_at_ms", e.ended_at_ms);
}
void fields(ObjectWriter& w, const hist::Assistant& e) {
  w.str("text", e.text);
  w.opt_str("parentToolUseId", e.parent_tool_use_id);
}
void fields(ObjectWriter& w, const hist::ToolCall& e) {
  w.str("tool_use_id", e.tool_use_id);
  w.str("name", e.name);
  w.raw("input", e.input.text);
  w.null_str("result", e.result);
  w.flag("is_error", e.is_error);
  w.opt_str("parentToolUseId", e.parent_tool_use_id);
}
void fields(ObjectWriter& w, const hist::ToolAsk& e) { w.str("text", e.text); }
void fields(ObjectWriter& w, const hist::Thinking& e) {
  w.str("text", e.text);
  w.opt_str("parentToolUseId", e.parent_tool_use_id);
  w.opt_i64("started_at_ms", e.started_at_ms);
  w.opt_i64("ended_at_ms", e.ended_at_ms);
}
void fields(ObjectWriter& w, const hist::SystemNote& e) { w.str("text", e.text); }
void fields(ObjectWriter& w, const hist::ContextInjection& e) {
  w.str("label", e.label);
  w.str("source", e.source);
  detail::write_context_items(w.key("items"), e.items);
  w.str("text", e.text);
}
void fields(ObjectWriter& w, const hist::SubAgentPromptInjected& e) {
  w.str("text", e.text);
  w.opt_str("parentToolUseId", e.parent_tool_use_id);
}

void write_entry(std::string& out, const HistoryEntry& entry) {
  std::visit(
      [&](const auto& e) {
        ObjectWriter w(out);
        w.str("role", std::decay_t<decltype(e)>::kRole);
        fields(w, e);
        w.end();
      },
      entry);
}

}  // namespace

std::string serialize_history_entry(const HistoryEntry& entry) {
  std::string out;
  write_entry(out, entry);
  return out;
}

Json history_entry_to_value(const HistoryEntry& entry) {
  return detail::value_of(serialize_history_entry(entry));
}

std::string serialize_history(const std::vector<HistoryEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    write_entry(out, entries[i]);
  }
  out += ']';
  return out;
}

}  // namespace tw::session
