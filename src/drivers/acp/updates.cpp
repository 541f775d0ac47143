// session/update notifications → display events. Tool calls are announced first and
// finished later, sub-agents report under their own agent id, and a finished Bash or
// Agent call may reveal a background task: the state carries all three between lines.
// A call's card shows from its announcement on, while the tool still waits or runs.
#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "base/text/text.h"
#include "drivers/acp/acp.h"

namespace tw::acp {

namespace ev = session::ev;

namespace {

std::string text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<Json> parse_json_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Json v = tw::json::parse_limited<Json>(text, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string chunk_text(const Json& update) {
  if (!update.is_object()) return {};
  auto c = update.find("content");
  if (c == update.end()) return {};
  return text_at(*c, "text");
}

// The call's card as it stands now (the agent's input when it gave one, else its content
// when that is JSON, else nothing yet), when it differs from what the card shows.
std::optional<DisplayEvent> show_call(const AcpProfile* profile, const std::string& id, AcpOpenToolCall& call,
                                      const std::optional<std::string>& parent) {
  std::string name = profile && profile->tool_display_name ? profile->tool_display_name(call.title) : call.title;
  Json input;
  if (call.raw_input)
    input = **call.raw_input;
  else if (auto parsed = parse_json_text(call.content))
    input = std::move(*parsed);
  else
    input = Json::object();
  if (profile && profile->normalize_tool_input) profile->normalize_tool_input(name, input);
  if (call.emitted && call.shown_name == name && call.shown_input == input) return std::nullopt;
  call.emitted = true;
  call.shown_name = name;
  call.shown_input = input;
  return ev::ToolUse{id, std::move(name), std::move(input), parent};
}

}  // namespace

std::string acp_first_content_text(const Json& update) {
  if (!update.is_object()) return {};
  auto c = update.find("content");
  if (c == update.end() || !c->is_array() || c->empty()) return {};
  const Json& first = (*c)[0];
  if (!first.is_object()) return {};
  auto inner = first.find("content");
  if (inner == first.end()) return {};
  return text_at(*inner, "text");
}

std::optional<AcpBgStart> detect_acp_bg_start(std::string_view title, const Json* raw, std::string_view output) {
  std::string kind;
  if (title == "Agent")
    kind = "local_agent";
  else if (title == "Bash")
    kind = "local_bash";
  else
    return std::nullopt;
  std::string task_id, out_description;
  std::optional<std::string> subagent;
  bool running = false;
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    line = helpers::trim_ascii(line);
    auto rest = [&](size_t n) { return std::string(helpers::trim_ascii(line.substr(n))); };
    if (line.starts_with("task_id:")) {
      if (auto v = rest(8); !v.empty()) task_id = v;
    } else if (line == "status: running") {
      running = true;
    } else if (line.starts_with("description:")) {
      if (auto v = rest(12); !v.empty()) out_description = v;
    } else if (line.size() > 20 && line.starts_with("actual_subagent_type:")) {
      if (auto v = rest(21); !v.empty()) subagent = v;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (task_id.empty() || !running) return std::nullopt;
  std::string in_description, in_command;
  if (raw && raw->is_object()) {
    in_description = std::string(helpers::trim_ascii(text_at(*raw, "description")));
    in_command = std::string(helpers::trim_ascii(text_at(*raw, "command")));
  }
  AcpBgStart s;
  s.task_id = task_id;
  s.kind = kind;
  s.description = !in_description.empty() ? in_description : !out_description.empty() ? out_description : in_command;
  s.command = kind == "local_bash" ? in_command : s.description;
  s.subagent_type = subagent;
  return s;
}

std::vector<DisplayEvent> map_acp_session_update(AcpUpdateState& state, const Json& update,
                                                 const std::optional<std::string>& agent_id) {
  auto parent_of = [&]() -> std::optional<std::string> {
    if (!agent_id) return std::nullopt;
    auto it = state.subagent_parents.find(*agent_id);
    if (it == state.subagent_parents.end()) return std::nullopt;
    return it->second;
  };
  std::vector<DisplayEvent> out;
  const std::string kind = text_at(update, "sessionUpdate");
  if (kind == "agent_message_chunk") {
    out.push_back(ev::AssistantDelta{chunk_text(update), parent_of()});
  } else if (kind == "agent_thought_chunk") {
    out.push_back(ev::ThinkingDelta{chunk_text(update), parent_of()});
  } else if (kind == "tool_call") {
    const std::string id = text_at(update, "toolCallId");
    AcpOpenToolCall call;
    // An announcement repeated under the same id replaces the call; its card stays.
    if (auto it = state.open_tool_calls.find(id); it != state.open_tool_calls.end()) {
      call.emitted = it->second.emitted;
      call.shown_name = std::move(it->second.shown_name);
      call.shown_input = std::move(it->second.shown_input);
    }
    call.title = text_at(update, "title");
    call.kind = text_at(update, "kind");
    if (auto raw = update.find("rawInput"); raw != update.end()) call.raw_input = *raw;
    AcpOpenToolCall& open = state.open_tool_calls[id] = std::move(call);
    if (auto e = show_call(state.profile, id, open, parent_of())) out.push_back(std::move(*e));
  } else if (kind == "usage_update") {
    state.last_usage_update = update;
  } else if (kind == "available_commands_update") {
    state.available_commands.clear();
    if (auto it = update.find("availableCommands"); it != update.end() && it->is_array())
      for (auto& c : *it) state.available_commands.push_back(c);
  } else if (kind == "tool_call_update") {
    const std::string id = text_at(update, "toolCallId");
    auto parent = parent_of();
    const std::string status = text_at(update, "status");
    if (status != "completed" && status != "failed") {
      // A call still waiting or running: what the update changes reaches its card. An
      // update of a call never announced and not yet running waits for the call's end.
      auto known = state.open_tool_calls.find(id);
      if (known == state.open_tool_calls.end() && status != "in_progress") return out;
      AcpOpenToolCall& call = known != state.open_tool_calls.end() ? known->second : state.open_tool_calls[id];
      std::string c = acp_first_content_text(update);
      if (!c.empty()) call.content = c;
      if (std::string t = text_at(update, "title"); !t.empty()) call.title = std::move(t);
      if (std::string k = text_at(update, "kind"); !k.empty()) call.kind = std::move(k);
      auto raw = update.find("rawInput");
      if (raw != update.end()) call.raw_input = *raw;
      if (call.emitted || raw != update.end())
        if (auto e = show_call(state.profile, id, call, parent)) out.push_back(std::move(*e));
    } else {
      AcpOpenToolCall call;
      if (auto it = state.open_tool_calls.find(id); it != state.open_tool_calls.end()) {
        call = std::move(it->second);
        state.open_tool_calls.erase(it);
      }
      std::string title = !call.title.empty() ? call.title : text_at(update, "title");
      bool sub_agent = call.kind == "task" || title == "AgentSwarm" || title == "Agent";
      std::string output;
      if (auto ro = update.find("rawOutput"); ro != update.end() && ro->is_string() && !ro->get_ref<const std::string&>().empty())
        output = ro->get<std::string>();
      else
        output = acp_first_content_text(update);

      const Json* raw = nullptr;
      std::optional<Json> parsed_content = parse_json_text(call.content);
      if (auto r = update.find("rawInput"); r != update.end())
        raw = &*r;
      else if (call.raw_input)
        raw = &**call.raw_input;
      else if (parsed_content)
        raw = &*parsed_content;
      if (auto start = detect_acp_bg_start(title, raw, output)) {
        start->tool_call_id = id;
        state.pending_bg_starts.push_back(std::move(*start));
      }

      if (sub_agent) {
        std::string_view first = output;
        if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
        first = helpers::trim_ascii(first);
        if (first.size() > 8 && first.starts_with("agent_id:")) {
          std::string agent(helpers::trim_ascii(first.substr(9)));
          if (!agent.empty()) state.subagent_parents[agent] = id;
        }
      }

      // The card of a call never announced comes now; one the agent's last word changes
      // is updated before its result.
      call.title = title;
      if (auto r = update.find("rawInput"); r != update.end()) call.raw_input = *r;
      if (auto e = show_call(state.profile, id, call, parent)) out.push_back(std::move(*e));
      out.push_back(ev::ToolResult{id, output, status == "failed", parent});
    }
  }
  return out;
}

}  // namespace tw::acp
