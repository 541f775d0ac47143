#include "features/bridge/requests/history.h"

#include <nlohmann/json.hpp>

namespace tw::bridge {

namespace {

Json with_parent(Json o, const std::optional<std::string>& parent) {
  if (parent) o["parentToolUseId"] = *parent;
  return o;
}

Json text_segment(const char* kind, const std::string& text) { return Json{{"kind", kind}, {"text", text}}; }

}  // namespace

std::vector<Json> bridge_history_segments(const session::HistoryEntry& entry) {
  namespace h = session::hist;
  return std::visit(
      [](const auto& e) -> std::vector<Json> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, h::User>) {
          Json o = text_segment("user_message", e.text);
          if (!e.segments.empty()) o["segments"] = session::display_segments_to_value(e.segments);
          return {o};
        } else if constexpr (std::is_same_v<T, h::Assistant>) {
          return {with_parent(text_segment("assistant_text", e.text), e.parent_tool_use_id)};
        } else if constexpr (std::is_same_v<T, h::Thinking>) {
          return {with_parent(text_segment("thinking", e.text), e.parent_tool_use_id)};
        } else if constexpr (std::is_same_v<T, h::SubAgentPromptInjected>) {
          return {with_parent(text_segment("sub_agent_prompt_injected", e.text), e.parent_tool_use_id)};
        } else if constexpr (std::is_same_v<T, h::ToolCall>) {
          std::vector<Json> out;
          out.push_back(with_parent(
              Json{{"kind", "tool_use"}, {"tool_use_id", e.tool_use_id}, {"name", e.name}, {"input", e.input.value()}},
              e.parent_tool_use_id));
          if (e.result) {
            out.push_back(with_parent(Json{{"kind", "tool_result"},
                                           {"tool_use_id", e.tool_use_id},
                                           {"content", *e.result},
                                           {"is_error", e.is_error}},
                                      e.parent_tool_use_id));
          }
          return out;
        } else if constexpr (std::is_same_v<T, h::ToolAsk>) {
          return {text_segment("ask_answered", e.text)};
        } else if constexpr (std::is_same_v<T, h::SystemNote>) {
          return {text_segment("system_note", e.text)};
        } else {
          std::string body;
          if (e.items.empty()) {
            body = e.text;
          } else {
            for (size_t i = 0; i < e.items.size(); ++i) {
              if (i) body += "\n\n";
              body += e.items[i].name + "\n" + e.items[i].text;
            }
          }
          return {text_segment("system_note", "【" + e.label + "】\n" + body)};
        }
      },
      entry);
}

std::vector<Json> bridge_history_page(const std::vector<session::HistoryEntry>& entries, size_t start, size_t end) {
  std::vector<Json> out;
  for (size_t k = start; k < end && k < entries.size(); ++k) {
    for (auto& s : bridge_history_segments(entries[k])) {
      s["ord"] = k;
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<Json> bridge_transcript_segments(const std::vector<session::HistoryEntry>& entries) {
  std::vector<Json> out;
  for (const auto& e : entries) {
    for (auto& s : bridge_history_segments(e)) out.push_back(std::move(s));
  }
  return out;
}

HistoryPage cut_history_page(size_t n, std::optional<uint64_t> before_ord, uint32_t limit) {
  HistoryPage p;
  size_t lim = limit == 0 ? 1 : limit;
  p.end = before_ord ? static_cast<size_t>(std::min<uint64_t>(*before_ord, n)) : n;
  p.start = lim > p.end ? 0 : p.end - lim;
  p.has_more = p.start > 0;
  if (p.has_more) p.next_before_ord = p.start;
  return p;
}

Json bridge_task_snapshot(int64_t task_id, std::vector<Json> items, const HistoryPage& page,
                          std::optional<std::string> status, std::optional<Json> pending_control,
                          std::optional<Json> usage, std::vector<Json> workflow_runs, std::vector<Json> bg_tasks) {
  Json s = Json::object();
  s["taskId"] = task_id;
  s["items"] = Json(std::move(items));
  s["hasMore"] = page.has_more;
  s["nextBeforeOrd"] = page.next_before_ord ? Json(*page.next_before_ord) : Json();
  if (status) s["status"] = *status;
  if (pending_control) s["pendingControl"] = std::move(*pending_control);
  if (usage) s["usage"] = std::move(*usage);
  if (!workflow_runs.empty()) s["workflowRuns"] = Json(std::move(workflow_runs));
  if (!bg_tasks.empty()) s["bgTasks"] = Json(std::move(bg_tasks));
  return s;
}

}  // namespace tw::bridge
