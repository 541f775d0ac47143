// What the app-server is sent: the handshake, the thread and turn parameters and the
// turn's input items, and the filter that keeps a streamed message from being shown twice.
#include "drivers/codex/codex.h"
#include "drivers/codex/text_util.h"

namespace tw::codex {

namespace {

namespace ev = session::ev;

using detail::space_len;

// Whether the character that ends at `end` (exclusive) is white space.
bool space_before(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_len(s, end - len) == len) return true;
  }
  return false;
}

}  // namespace

std::string rewrite_skill_mentions(std::string_view text, std::string_view name) {
  std::string pattern = "/" + std::string(name);
  std::string out;
  size_t pos = 0;
  std::optional<size_t> previous_end;
  for (;;) {
    size_t m = text.find(pattern, pos);
    if (m == std::string_view::npos) break;
    size_t end = m + pattern.size();
    bool before = m == 0 || (previous_end && *previous_end == m) || space_before(text, m);
    bool after = end == text.size() || space_len(text, end) > 0;
    out.append(text.substr(pos, m - pos));
    if (before && after) {
      out += "$";
      out.append(name);
    } else {
      out.append(pattern);
    }
    previous_end = end;
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

Json parts_to_codex_input_items(const std::vector<session::MessagePart>& parts,
                                const std::vector<std::string>& skill_names) {
  Json items = Json::array();
  for (const auto& part : parts) {
    if (const auto* t = std::get_if<session::seg::Text>(&part)) {
      std::string text = t->text;
      for (const auto& name : skill_names) text = rewrite_skill_mentions(text, name);
      items.push_back(Json{{"text", std::move(text)}, {"type", "text"}});
    } else if (const auto* img = std::get_if<session::seg::Image>(&part)) {
      items.push_back(Json{{"type", "image"}, {"url", "data:" + img->mime + ";base64," + img->data_base64}});
    }
  }
  return items;
}

Json codex_turn_input(const std::vector<session::MessagePart>& parts,
                      const std::vector<session::DisplaySegment>& segments, const SkillIndex& skills) {
  std::vector<std::string> names;
  if (!skills.empty()) {
    for (const auto& s : segments) {
      const auto* cmd = std::get_if<session::seg::Cmd>(&s);
      if (!cmd || !skills.count(cmd->name)) continue;
      if (std::find(names.begin(), names.end(), cmd->name) == names.end()) names.push_back(cmd->name);
    }
  }
  Json items = parts_to_codex_input_items(parts, names);
  for (const auto& name : names) {
    items.push_back(Json{{"name", name}, {"path", skills.find(name)->second}, {"type", "skill"}});
  }
  return items;
}

Json codex_initialize_params() {
  return Json{{"capabilities", {{"experimentalApi", true}}}, {"clientInfo", {{"name", "TarnWheel"}, {"version", "0.11.0"}}}};
}

Json codex_thread_params(std::string_view cwd, const CodexLaunch& launch) {
  return Json{{"approvalPolicy", launch.approval_policy},
              {"cwd", std::string(cwd)},
              {"model", launch.model ? Json(*launch.model) : Json()},
              {"sandbox", launch.sandbox_mode}};
}

Json codex_turn_params(std::string_view thread_id, Json input, const std::optional<std::string>& model,
                       std::string_view effort, std::string_view approval_policy, std::string_view sandbox_mode) {
  std::string policy = sandbox_mode == "danger-full-access" ? "dangerFullAccess"
                       : sandbox_mode == "read-only"        ? "readOnly"
                                                            : "workspaceWrite";
  return Json{{"approvalPolicy", std::string(approval_policy)},
              {"effort", std::string(effort)},
              {"input", std::move(input)},
              {"model", model ? Json(*model) : Json()},
              {"sandboxPolicy", {{"type", policy}}},
              {"threadId", std::string(thread_id)}};
}

Filtered filter_streamed_event(DisplayEvent event, StreamFlags& flags) {
  if (auto* e = std::get_if<ev::AssistantDelta>(&event)) {
    flags.text_streamed = true;
    return {ev::AssistantText{std::move(e->text), std::move(e->parent_tool_use_id)}, true};
  }
  if (std::holds_alternative<ev::AssistantText>(event)) {
    bool was = flags.text_streamed;
    flags.text_streamed = false;
    if (was) return {std::nullopt, false};
    return {std::move(event), false};
  }
  if (auto* e = std::get_if<ev::ThinkingDelta>(&event)) {
    flags.thinking_streamed = true;
    return {ev::Thinking{std::move(e->text), std::move(e->parent_tool_use_id)}, true};
  }
  if (std::holds_alternative<ev::Thinking>(event)) {
    bool was = flags.thinking_streamed;
    flags.thinking_streamed = false;
    if (was) return {std::nullopt, false};
    return {std::move(event), false};
  }
  if (std::holds_alternative<ev::ToolUse>(event)) {
    flags.text_streamed = false;
    flags.thinking_streamed = false;
    return {std::move(event), true};
  }
  return {std::move(event), false};
}

}  // namespace tw::codex
