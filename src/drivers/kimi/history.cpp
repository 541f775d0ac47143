// Kimi Code wire logs → wire records → history entries, and the Codex rollout file
// collector that the import and the usage scan share; at the end, what the agent's
// load_history reads them with.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/core/line_file.h"
#include "base/text/text.h"
#include "drivers/kimi/history.h"
#include "base/json/limited.h"
#include "drivers/kimi/kimi.h"
#include "session/fs_util.h"
#include "session/json_text.h"
#include "session/line_json.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/tasks.h"

namespace tw::session {

using namespace detail;

namespace {

std::string text_or_empty(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void read_loop_event(const Json& event, std::vector<KimiWireEntry>& out) {
  const Json* type = member(event, "type");
  if (!type || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "content.part") {
    const Json* part = member(event, "part");
    if (!part) return;
    std::string ptype = text_or_empty(*part, "type");
    if (ptype == "text") {
      std::string text = text_or_empty(*part, "text");
      if (!text.empty()) out.push_back(kimi::Text{std::move(text)});
    } else if (ptype == "think") {
      std::string text = text_or_empty(*part, "think");
      if (!text.empty()) out.push_back(kimi::Think{std::move(text)});
    }
  } else if (t == "tool.call") {
    std::string name = text_or_empty(event, "name");
    const Json* args = member(event, "args");
    Json input = args ? *args : Json(nullptr);
    normalize_file_tool_input(name, input);
    out.push_back(kimi::ToolCall{text_or_empty(event, "toolCallId"), std::move(name), std::move(input)});
  } else if (t == "tool.result") {
    const Json* result = member(event, "result");
    Json none;
    const Json& r = result ? *result : none;
    const Json* err = member(r, "isError");
    out.push_back(kimi::ToolResult{text_or_empty(event, "toolCallId"), text_or_empty(r, "output"),
                                   err && err->is_boolean() && err->get<bool>()});
  }
}

// A "turn.prompt" line's prompt when the user typed it and it holds text.
std::optional<std::string> user_prompt_of(const Json& v) {
  const Json* kind = v.contains("origin") ? member(v["origin"], "kind") : nullptr;
  const Json* input = member(v, "input");
  if (!kind || !kind->is_string() || *kind != "user" || !input || !input->is_array()) return std::nullopt;
  std::string prompt = join_text_parts(*input);
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

}  // namespace

std::string join_text_parts(const Json& elements) {
  std::string out;
  if (!elements.is_array()) return out;
  for (const auto& e : elements) out += text_or_empty(e, "text");
  return out;
}

namespace {

void read_wire_line(std::string_view line, std::vector<KimiWireEntry>& out) {
  Json v = tw::json::parse_limited<Json>(line, false);
  if (v.is_discarded() || !v.is_object()) return;
  const Json* type = member(v, "type");
  if (!type || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "context.append_loop_event") {
    const Json* event = member(v, "event");
    if (event) read_loop_event(*event, out);
  } else if (t == "turn.prompt") {
    if (auto prompt = user_prompt_of(v)) out.push_back(kimi::UserPrompt{std::move(*prompt)});
  }
}

}  // namespace

std::vector<KimiWireEntry> parse_kimi_wire_text(std::string_view text) {
  std::vector<KimiWireEntry> out;
  for_each_line(text, [&](std::string_view line, size_t) { read_wire_line(line, out); });
  return out;
}

std::optional<std::string> kimi_first_user_prompt(const fs::path& wire_file) {
  std::error_code ec;
  auto file = LineFile::open(wire_file, ec, /*regular_only=*/true);
  if (!file) return std::nullopt;
  std::optional<std::string> prompt;
  bool valid = true;
  LineParser fast;
  bool read = for_each_file_line(*file, [&](std::string_view line, uint64_t) {
    // A log that is not UTF-8 throughout reads as empty, so the rest is still checked.
    if (!helpers::is_valid_utf8(line)) valid = false;
    if (!valid || prompt) return valid;
    auto rec = fast.parse(line);
    if (rec && str_field(*rec, "type") != "turn.prompt") return true;
    Json v = tw::json::parse_limited<Json>(line, false);
    const Json* type = member(v, "type");
    if (type && type->is_string() && *type == "turn.prompt") prompt = user_prompt_of(v);
    return true;
  });
  if (!read || !valid) return std::nullopt;
  return prompt;
}

std::vector<KimiWireEntry> parse_kimi_wire_history(const fs::path& wire_file) {
  // A line at a time: a long session's log is far larger than the records made of it.
  std::error_code ec;
  auto file = LineFile::open(wire_file, ec);
  if (!file) return {};
  std::vector<KimiWireEntry> out;
  bool valid = true;
  bool read = for_each_file_line(*file, [&](std::string_view line, uint64_t) {
    // A log that is not UTF-8 throughout gives nothing, wherever its bad byte lies.
    valid = helpers::is_valid_utf8(line);
    if (valid) read_wire_line(line, out);
    return valid;
  });
  if (!read || !valid) return {};
  return out;
}

std::vector<HistoryEntry> kimi_entries_to_history(const std::vector<KimiWireEntry>& entries,
                                                  const std::optional<std::string>& parent) {
  std::vector<HistoryEntry> out;
  for (const auto& entry : entries) {
    if (auto* p = std::get_if<kimi::UserPrompt>(&entry)) {
      out.push_back(hist::User{p->text, {seg::Text{p->text}}, std::nullopt, std::nullopt});
    } else if (auto* t = std::get_if<kimi::Text>(&entry)) {
      out.push_back(hist::Assistant{t->text, parent});
    } else if (auto* k = std::get_if<kimi::Think>(&entry)) {
      out.push_back(hist::Thinking{k->text, parent, std::nullopt, std::nullopt});
    } else if (auto* c = std::get_if<kimi::ToolCall>(&entry)) {
      out.push_back(hist::ToolCall{c->tool_call_id, c->name, RawJson::from(*c->input), std::nullopt,
                                   false, parent});
    } else if (auto* r = std::get_if<kimi::ToolResult>(&entry)) {
      // The latest call with that id takes the result; a result before its call is dropped.
      for (auto it = out.rbegin(); it != out.rend(); ++it) {
        auto* call = std::get_if<hist::ToolCall>(&*it);
        if (call && call->tool_use_id == r->tool_call_id) {
          call->result = r->output;
          call->is_error = r->is_error;
          break;
        }
      }
    }
  }
  return out;
}

void normalize_file_tool_input(std::string_view tool_name, Json& input) {
  if (tool_name != "Read" && tool_name != "Edit" && tool_name != "Write") return;
  if (!input.is_object()) return;
  auto it = input.find("path");
  if (it == input.end()) return;
  Json value = std::move(*it);
  input.erase(it);
  input["file_path"] = std::move(value);
}

}  // namespace tw::session

namespace tw::kimi {

std::function<std::vector<session::HistoryEntry>()> KimiAgent::history_reader(dispatch::App&, state::AppState&,
                                                                               const store::Task& task) {
  if (!task.kimi_session_id) return {};
  return [session = *task.kimi_session_id] { return load_kimi_history(session); };
}

}  // namespace tw::kimi
