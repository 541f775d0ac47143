#include <malloc.h>
#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "session/history_entry.h"
#include "session/open_tool_cards.h"
#include "session/records.h"

namespace tw::session {

void read_cut_call_as_interrupted(hist::ToolCall& call) {
  if (call.result) return;
  call.result = std::string(kInterruptedByUserText);
  call.is_error = true;
}

using detail::ObjectWriter;

Json RawJson::value() const { return tw::json::parse_limited<Json>(text); }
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
void fields(ObjectWriter& w, const hist::ToolAsk& e) {
  w.str("text", e.text);
  if (e.answers.empty()) return;
  std::string& out = w.key("answers");
  out += '[';
  for (size_t i = 0; i < e.answers.size(); ++i) {
    if (i) out += ',';
    ObjectWriter a(out);
    a.str("question", e.answers[i].question);
    std::string& list = a.key("answers");
    list += '[';
    for (size_t j = 0; j < e.answers[i].answers.size(); ++j) {
      if (j) list += ',';
      detail::append_json_string(list, e.answers[i].answers[j]);
    }
    list += ']';
    a.end();
  }
  out += ']';
}
void fields(ObjectWriter& w, const hist::Thinking& e) {
  w.str("text", e.text);
  w.opt_str("parentToolUseId", e.parent_tool_use_id);
  w.opt_i64("started_at_ms", e.started_at_ms);
  w.opt_i64("ended_at_ms", e.ended_at_ms);
}
void fields(ObjectWriter& w, const hist::SystemNote& e) {
  w.str("text", e.text);
  w.opt_str("behavior", e.behavior);
  w.opt_str("tool_name", e.tool_name);
  w.opt_str("option_name", e.option_name);
  w.opt_str("level", e.level);
}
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

namespace {
// A close upper guess of the answer's size, so that a large history is written without
// repeated copies of a growing buffer.
size_t estimated_size(const HistoryEntry& entry) {
  return std::visit(
      [](const auto& e) -> size_t {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, hist::ToolCall>) {
          return 128 + e.input.text.size() + (e.result ? e.result->size() + e.result->size() / 16 : 0);
        } else if constexpr (std::is_same_v<T, hist::User>) {
          size_t n = 128 + e.text.size();
          for (const auto& s : e.segments) n += 64 + std::visit([](const auto& x) { return sizeof(x); }, s);
          return n;
        } else if constexpr (requires { e.text; }) {
          return 96 + e.text.size() + e.text.size() / 16;
        } else {
          return 96;
        }
      },
      entry);
}
}  // namespace

std::string serialize_history(const std::vector<HistoryEntry>& entries) {
  size_t total = 2;
  for (const auto& e : entries) total += estimated_size(e);
  std::string out;
  out.reserve(total + total / 8);
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    write_entry(out, entries[i]);
  }
  out += ']';
  return out;
}

std::string serialize_history(std::vector<HistoryEntry>&& entries) {
  // Freed entries stay in the process until the allocator hands their pages back; asked
  // to every few megabytes, so the text being written can take their place.
  constexpr size_t kGiveBackEvery = 16u << 20;
  size_t total = 2;
  for (const auto& e : entries) total += estimated_size(e);
  std::string out;
  // Reserved, not touched: the pages become memory only as the text reaches them.
  out.reserve(total + total / 8);
  out += '[';
  size_t let_go = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    write_entry(out, entries[i]);
    let_go += estimated_size(entries[i]);
    entries[i] = HistoryEntry{};
    if (let_go >= kGiveBackEvery) {
      ::malloc_trim(0);
      let_go = 0;
    }
  }
  out += ']';
  std::vector<HistoryEntry>().swap(entries);
  if (let_go > 0) ::malloc_trim(0);
  return out;
}

}  // namespace tw::session
