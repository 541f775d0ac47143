// What one line from an ACP agent means: replies to our requests (and from them the end
// of a turn), the agent's own requests (permission prompts; everything else is answered
// "not implemented"), and session updates. Writes nothing and emits nothing itself.
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "drivers/acp/acp.h"

namespace tw::acp {

namespace {

std::optional<std::string> text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

uint64_t count(const Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

// The input a prompt shows when the agent sent no rawInput: what its content texts say.
Json derived_permission_input(const Json& tool_call) {
  Json input = Json::object();
  auto content = tool_call.is_object() ? tool_call.find("content") : tool_call.end();
  if (!tool_call.is_object() || content == tool_call.end() || !content->is_array()) return input;
  static constexpr std::string_view kPlan = "Plan saved to: ";
  static constexpr std::string_view kAsk = "Requesting approval to ";
  static constexpr std::string_view kRun = "Running: ";
  for (auto& element : *content) {
    if (!element.is_object()) continue;
    auto inner = element.find("content");
    if (inner == element.end()) continue;
    auto text = text_member(*inner, "text");
    if (!text) continue;
    std::string_view t = *text;
    if (t.starts_with(kPlan)) {
      auto nl = t.find('\n', kPlan.size());
      if (nl == std::string_view::npos) continue;
      std::string_view plan = t.substr(nl + 1);
      while (!plan.empty() && std::isspace(static_cast<unsigned char>(plan.front()))) plan.remove_prefix(1);
      while (!plan.empty() && std::isspace(static_cast<unsigned char>(plan.back()))) plan.remove_suffix(1);
      if (!plan.empty() && !input.contains("plan")) input["plan"] = std::string(plan);
    } else if (t.starts_with(kAsk)) {
      std::string_view rest = t.substr(kAsk.size());
      if (rest.starts_with(kRun) && !input.contains("command")) input["command"] = std::string(rest.substr(kRun.size()));
      if (!input.contains("description")) input["description"] = std::string(rest);
    } else if (!is_unicode_blank(t) && !input.contains("description")) {
      input["description"] = *text;
    }
  }
  return input;
}

routed::PermissionRequest permission_of(const AcpRouterState& state, uint64_t id, const Json& params) {
  Json tool_call = params.is_object() && params.contains("toolCall") ? params["toolCall"] : Json();
  std::string title = text_member(tool_call, "title").value_or("");
  Json options = params.is_object() && params.contains("options") ? params["options"] : Json();
  Json input;
  auto raw = tool_call.is_object() ? tool_call.find("rawInput") : tool_call.end();
  if (!tool_call.is_object() || raw == tool_call.end()) {
    input = derived_permission_input(tool_call);
    input["options"] = options;
  } else if (raw->is_object()) {
    input = *raw;
    input["options"] = options;
  } else {
    input = Json{{"options", options}, {"raw", *raw}};
  }
  auto call_id = text_member(tool_call, "toolCallId");
  if (call_id) {
    auto it = state.update.open_tool_calls.find(*call_id);
    if (it != state.update.open_tool_calls.end() && !it->second.content.empty()) {
      Json extra = tw::json::parse_limited<Json>(it->second.content, false);
      if (extra.is_object())
        for (auto& [k, v] : extra.items())
          if (!input.contains(k)) input[k] = v;
    }
  }
  return routed::PermissionRequest{std::move(title), std::move(input), id, std::move(call_id)};
}

}  // namespace

std::optional<session::Usage> acp_prompt_usage(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  auto u = result.find("usage");
  if (u == result.end() || !u->is_object()) return std::nullopt;
  session::Usage usage;
  usage.input_tokens = count(*u, "inputTokens");
  usage.cache_read_input_tokens = count(*u, "cachedReadTokens");
  usage.output_tokens = count(*u, "outputTokens");
  if (usage.input_tokens == 0 && usage.cache_read_input_tokens == 0 && usage.output_tokens == 0) return std::nullopt;
  return usage;
}

std::vector<AcpRouted> route_acp_message(AcpRouterState& state, std::string_view line) {
  std::vector<AcpRouted> out;
  auto message = parse_acp_message(line);
  if (!message) return out;

  if (auto* r = std::get_if<msg::Response>(&*message)) {
    bool turn_failed = false;
    if (r->error) {
      std::lock_guard l(state.prompt_request_id->mu);
      if (state.prompt_request_id->id == r->id) {
        state.prompt_request_id->id.reset();
        turn_failed = true;
      }
    }
    ReplyOutcome outcome = r->error ? ReplyOutcome(*r->error)
                           : r->result ? ReplyOutcome(*r->result)
                                       : ReplyOutcome(std::string("unknown error"));
    out.push_back(routed::Reply{r->id, std::move(outcome)});
    if (turn_failed) {
      // Nobody waits for the prompt's reply: the agent's reason reaches the user only here.
      out.push_back(routed::Event{session::ev::SystemNote{*r->error, std::string("error")}});
      out.push_back(routed::TurnEnded{"error"});
    }
    if (!r->result) return out;
    const Json& result = **r->result;
    if (auto sid = text_member(result, "sessionId")) out.push_back(routed::SessionId{*sid});
    if (result.is_object() && result.contains("configOptions"))
      out.push_back(routed::ConfigOptions{result["configOptions"]});
    if (auto stop = text_member(result, "stopReason")) {
      std::lock_guard l(state.prompt_request_id->mu);
      if (state.prompt_request_id->id == r->id) {
        state.prompt_request_id->id.reset();
        state.last_prompt_usage =
            state.profile->usage_in_prompt_result ? acp_prompt_usage(result) : std::nullopt;
        out.push_back(routed::TurnEnded{*stop});
      }
    }
    return out;
  }

  if (auto* q = std::get_if<msg::Request>(&*message)) {
    if (q->method == "session/request_permission")
      out.push_back(permission_of(state, q->id, *q->params));
    else
      out.push_back(routed::NotImplemented{"not implemented", q->id});
    return out;
  }

  auto& n = std::get<msg::Notification>(*message);
  if (n.method != "session/update") return out;
  Json update =
      n.params->is_object() && n.params->contains("update") ? (*n.params)["update"] : Json();
  std::optional<std::string> agent_id = text_member(*n.params, "agentId");
  if (!agent_id) agent_id = text_member(update, "agentId");
  bool commands_changed = false;
  std::optional<Json> config_options, usage_update;
  if (auto kind = text_member(update, "sessionUpdate")) {
    if (*kind == "available_commands_update") {
      commands_changed = true;
    } else if (*kind == "config_option_update") {
      if (update.contains("configOptions")) config_options = update["configOptions"];
    } else if (*kind == "usage_update") {
      usage_update = update;
    }
  }
  for (auto& e : map_acp_session_update(state.update, update, agent_id)) out.push_back(routed::Event{std::move(e)});
  for (auto& s : state.update.pending_bg_starts) out.push_back(routed::BgStart{std::move(s)});
  state.update.pending_bg_starts.clear();
  if (commands_changed) out.push_back(routed::CommandsChanged{state.update.available_commands});
  if (config_options) out.push_back(routed::ConfigOptions{std::move(*config_options)});
  if (usage_update) out.push_back(routed::UsageUpdate{std::move(*usage_update)});
  return out;
}

}  // namespace tw::acp
