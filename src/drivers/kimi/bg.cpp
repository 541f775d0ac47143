// Kimi Code's background tasks: the starts found in tool output become records announced
// with bgtask/changed; a poll reads their status files and the background turns Kimi Code
// writes to the session's wire log.
#include "drivers/kimi/bg.h"

#include <nlohmann/json.hpp>
#include "base/json/limited.h"
#include "drivers/kimi/history.h"

namespace tw::kimi {

namespace ev = session::ev;
using Json = nlohmann::json;

std::optional<KimiTaskStatus> parse_kimi_task_status(std::string_view text) {
  Json v = tw::json::parse_limited<Json>(text, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto s = v.find("status");
  if (s == v.end() || !s->is_string() || s->get_ref<const std::string&>().empty()) return std::nullopt;
  KimiTaskStatus out{s->get<std::string>(), std::nullopt};
  if (auto e = v.find("exitCode"); e != v.end() && e->is_number_integer()) {
    if (e->is_number_unsigned()) {
      if (e->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) out.exit_code = static_cast<int64_t>(e->get<uint64_t>());
    } else {
      out.exit_code = e->get<int64_t>();
    }
  }
  return out;
}

std::optional<std::string> kimi_task_final_status(const KimiTaskStatus& s) {
  if (s.status == "running") return std::nullopt;
  if (s.status == "completed") return !s.exit_code || *s.exit_code == 0 ? "completed" : "failed";
  return std::string("failed");
}

bool is_plain_task_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

namespace {

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<KimiBgWireItem> parse_kimi_bg_wire_lines(KimiBgWireState& st, std::string_view text) {
  std::string buffer = std::move(st.pending_line);
  st.pending_line.clear();
  buffer.append(text);
  std::vector<KimiBgWireItem> out;
  size_t pos = 0;
  for (;;) {
    size_t nl = buffer.find('\n', pos);
    if (nl == std::string::npos) {
      st.pending_line = buffer.substr(pos);
      break;
    }
    std::string_view piece(buffer.data() + pos, nl - pos);
    pos = nl + 1;
    Json v = tw::json::parse_limited<Json>(piece, false);
    if (v.is_discarded() || !v.is_object()) continue;
    const std::string type = text_of(v, "type");
    if (type == "turn.steer") {
      const Json* origin = v.contains("origin") ? &v["origin"] : nullptr;
      if (!origin || text_of(*origin, "kind") != "background_task") continue;
      if (st.in_background_turn) out.push_back(bgwire::TurnClosed{});
      st.in_background_turn = true;
      st.in_tool_step = false;
      out.push_back(bgwire::TurnBegin{});
    } else if (type == "turn.prompt" && st.in_background_turn) {
      st.in_background_turn = false;
      out.push_back(bgwire::TurnClosed{});
    } else if (type == "context.append_loop_event" && st.in_background_turn) {
      Json e = v.contains("event") ? v["event"] : Json();
      const std::string et = text_of(e, "type");
      if (et == "step.begin") {
        st.in_tool_step = false;
      } else if (et == "tool.call") {
        st.in_tool_step = true;
        std::string name = text_of(e, "name");
        Json input = e.is_object() && e.contains("args") ? e["args"] : Json();
        session::normalize_file_tool_input(name, input);
        out.push_back(bgwire::Event{ev::ToolUse{text_of(e, "toolCallId"), name, std::move(input), std::nullopt}});
      } else if (et == "content.part") {
        Json part = e.is_object() && e.contains("part") ? e["part"] : Json();
        const std::string pt = text_of(part, "type");
        if (pt == "text" && !text_of(part, "text").empty())
          out.push_back(bgwire::Event{ev::AssistantText{text_of(part, "text"), std::nullopt}});
        else if (pt == "think" && !text_of(part, "think").empty())
          out.push_back(bgwire::Event{ev::Thinking{text_of(part, "think"), std::nullopt}});
      } else if (et == "tool.result") {
        Json r = e.is_object() && e.contains("result") ? e["result"] : Json();
        bool is_error = r.is_object() && r.contains("isError") && r["isError"].is_boolean() && r["isError"].get<bool>();
        out.push_back(bgwire::Event{ev::ToolResult{text_of(e, "toolCallId"), text_of(r, "output"), is_error, std::nullopt}});
      } else if (et == "step.end" && !st.in_tool_step) {
        st.in_background_turn = false;
        out.push_back(bgwire::TurnEnd{});
      }
    }
  }
  return out;
}

}  // namespace tw::kimi
