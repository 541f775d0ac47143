// One `dsh web` server request payload -> (task id, action) pairs. Pure: the routing
// tables arrive as copies taken by the stream loop, and nothing is remembered between
// payloads.
#include "drivers/dsh/dsh.h"
#include "drivers/dsh/json_access.h"

namespace tw::dsh {

using namespace detail;
namespace ev = session::ev;

namespace {

constexpr std::string_view kStreamErrorText = "dsh 流式连接错误";
constexpr std::string_view kTurnFailedText = "dsh 回合失败";

DisplayEvent error_note(std::string text) { return ev::SystemNote{std::move(text), std::string("error")}; }

void push_failed_turn(DshTaskActions& out, int64_t task, std::string text) {
  out.emplace_back(task, act::Emit{error_note(std::move(text))});
  out.emplace_back(task, act::MarkTurnFailed{});
  out.emplace_back(task, act::EndTurn{});
}

// Where a "session/event" goes: the task, whether the session is a sub-agent's, and the
// tool call its output is filed under.
struct Route {
  int64_t task = 0;
  bool sub_agent = false;
  std::optional<std::string> parent_call;
};

std::optional<Route> route_session_event(const DshRoutes& r, const std::string& session_id) {
  if (auto it = r.sessions.find(session_id); it != r.sessions.end()) {
    return Route{it->second, r.subagent_parents.contains(session_id), std::nullopt};
  }
  auto parent = r.subagent_parents.find(session_id);
  if (parent == r.subagent_parents.end()) return std::nullopt;
  auto task = r.sessions.find(parent->second);
  if (task == r.sessions.end()) return std::nullopt;
  Route route{task->second, true, std::nullopt};
  if (auto call = r.subagent_tool_calls.find(session_id); call != r.subagent_tool_calls.end()) {
    route.parent_call = call->second;
  } else if (auto pending = r.pending_subagent_call.find(task->second); pending != r.pending_subagent_call.end()) {
    route.parent_call = pending->second;
  } else {
    // A sub-agent whose spawning call is not known yet has nowhere to be shown.
    return std::nullopt;
  }
  return route;
}

std::string tool_result_call_id(const Json* data, const Json* message) {
  if (auto id = opt_text(data, "callId")) return *id;
  if (auto id = opt_text(field(message, "source"), "callId")) return *id;
  const Json* content = array_ptr(field(message, "content"));
  if (content != nullptr && !content->empty()) return text_of(&content->front(), "toolCallId");
  return {};
}

bool tool_result_is_error(const Json* data, const Json* message) {
  const Json* error = field(data, "error");
  if (error != nullptr && !error->is_null()) return true;
  if (const Json* content = array_ptr(field(message, "content"))) {
    for (const auto& part : *content) {
      if (is_true(field(part, "isError"))) return true;
    }
  }
  return is_true(field(message, "isError"));
}

ev::ToolResult map_tool_result(const Json* data, std::optional<std::string> parent) {
  const Json* message = field(data, "message");
  ev::ToolResult out;
  out.tool_use_id = tool_result_call_id(data, message);
  if (array_ptr(field(message, "content")) != nullptr) {
    out.content = strip_dsh_read_wrapper(dsh_tool_result_text(message));
  }
  out.is_error = tool_result_is_error(data, message);
  out.parent_tool_use_id = std::move(parent);
  return out;
}

session::Usage map_usage(const Json* usage) {
  session::Usage u;
  u.input_tokens = count_of(usage, "inputTokens");
  u.cache_creation_input_tokens = count_of(usage, "cacheWriteTokens");
  u.cache_read_input_tokens = count_of(usage, "cacheReadTokens");
  u.output_tokens = count_of(usage, "outputTokens");
  return u;
}

ev::ContextInjection map_context_injection(const Json* data) {
  const Json* source = field(data, "source");
  return ev::ContextInjection{dsh_context_label(source), dsh_context_source(source), dsh_context_items(source),
                              dsh_content_text(field(data, "content"))};
}

DshTaskActions map_session_event(const DshRoutes& routes, const Json& payload) {
  DshTaskActions out;
  auto route = route_session_event(routes, text_of(&payload, "sessionId"));
  if (!route) return out;
  const Json* event = field(payload, "event");
  const Json* data = field(event, "data");
  const std::string* kind = str_ptr(field(event, "type"));
  if (kind == nullptr) return out;
  const int64_t task = route->task;
  const bool main_session = !route->sub_agent;
  auto emit = [&](DisplayEvent e) { out.emplace_back(task, act::Emit{std::move(e)}); };

  if (*kind == "assistant/chunk") {
    const Json* chunk = field(data, "chunk");
    const Json* type = field(chunk, "type");
    if (str_equals(type, "text-delta")) {
      emit(ev::AssistantText{text_of(chunk, "text"), route->parent_call});
    } else if (str_equals(type, "reasoning-delta")) {
      emit(ev::Thinking{text_of(chunk, "text"), route->parent_call});
    }
  } else if (*kind == "assistant/message") {
    if (main_session && field(data, "usage") != nullptr) emit(ev::UsageReport{map_usage(field(data, "usage"))});
  } else if (*kind == "tool/call") {
    const std::string name = text_of(data, "name");
    // The question itself arrives as "question/requested".
    if (name != "ask_user_question") {
      emit(ev::ToolUse{text_of(data, "callId"), normalize_dsh_tool_name(name),
                       parse_dsh_tool_input(field(data, "arguments")), route->parent_call});
    }
  } else if (*kind == "tool/result") {
    emit(map_tool_result(data, route->parent_call));
  } else if (*kind == "user/message") {
    // The user's own message is shown by the send path; only injected context is news.
    // (No data means no source, which counts as the user's.)
    if (main_session && data != nullptr && !is_dsh_user_source(*data)) emit(map_context_injection(data));
  } else if (*kind == "turn/end") {
    if (main_session) {
      const Json* reason = field(data, "reason");
      if (str_equals(field(reason, "kind"), "error")) {
        auto text = opt_text(field(reason, "error"), "message");
        push_failed_turn(out, task, text ? *text : std::string(kTurnFailedText));
      } else {
        out.emplace_back(task, act::EndTurn{str_equals(field(reason, "kind"), "cancelled")});
      }
    }
  }
  return out;
}

DshTaskActions map_interaction_request(const DshRoutes& routes, std::string_view rpc_id, const Json& payload,
                                       bool approval) {
  DshTaskActions out;
  const std::string session_id = text_of(&payload, "sessionId");
  auto task = resolve_dsh_task(routes, session_id);
  if (!task) return out;
  if (approval) {
    const std::string approval_id = text_of(&payload, "approvalId");
    Json input = Json::object();
    input["approvalId"] = approval_id;
    if (auto call = opt_text(&payload, "callId")) input["callId"] = *call;
    if (auto reason = opt_text(&payload, "reason")) input["reason"] = *reason;
    // Named by the call it asks about, the one the session's history keeps.
    out.emplace_back(*task,
                     act::OpenInteraction{
                         std::string(rpc_id), DshApprovalPending{session_id, approval_id},
                         ev::PermissionRequest{std::string(rpc_id), text_of(&payload, "toolName"),
                                               std::move(input), opt_text(&payload, "callId")}});
    return out;
  }
  const Json* questions = array_ptr(field(payload, "questions"));
  if (questions == nullptr) return out;
  Json shown = Json::array();
  for (const auto& q : *questions) {
    if (auto n = normalize_dsh_question(q)) shown.push_back(std::move(*n));
  }
  if (shown.empty()) return out;
  out.emplace_back(*task, act::OpenInteraction{std::string(rpc_id), DshQuestionPending{session_id},
                                               ev::AskUserQuestion{std::string(rpc_id), std::move(shown)}});
  return out;
}

DshTaskActions map_resolved(const DshRoutes& routes, std::string_view rpc_id, const Json& payload, bool approval) {
  DshTaskActions out;
  const std::string* session_id = str_ptr(field(payload, "sessionId"));
  if (session_id == nullptr) return out;
  auto task = resolve_dsh_task(routes, *session_id);
  if (!task) return out;
  if (approval) {
    out.emplace_back(*task, act::ResolveInteraction{std::string(rpc_id), opt_text(&payload, "approvalId")});
  } else {
    auto key = opt_text(&payload, "questionRpcId");
    out.emplace_back(*task, act::ResolveInteraction{key ? *key : std::string(rpc_id), std::nullopt});
  }
  return out;
}

DshTaskActions map_stream_error(const DshRoutes& routes, const Json& payload) {
  DshTaskActions out;
  std::string text;
  if (auto m = opt_text(&payload, "message")) {
    text = *m;
  } else if (auto e = opt_text(field(payload, "error"), "message")) {
    text = *e;
  } else {
    text = kStreamErrorText;
  }
  for (const auto& [session_id, task] : routes.sessions) push_failed_turn(out, task, text);
  return out;
}

}  // namespace

std::optional<int64_t> resolve_dsh_task(const DshRoutes& routes, std::string_view session_id) {
  const std::string key(session_id);
  if (auto it = routes.sessions.find(key); it != routes.sessions.end()) return it->second;
  auto parent = routes.subagent_parents.find(key);
  if (parent == routes.subagent_parents.end()) return std::nullopt;
  if (auto it = routes.sessions.find(parent->second); it != routes.sessions.end()) return it->second;
  return std::nullopt;
}

DshTaskActions map_dsh_event(const DshRoutes& routes, std::string_view rpc_id, const Json& payload) {
  try {
    const std::string* type = str_ptr(field(payload, "type"));
    if (type == nullptr) return {};
    if (*type == "session/event") return map_session_event(routes, payload);
    if (*type == "stream/error") return map_stream_error(routes, payload);
    if (*type == "approval/requested") return map_interaction_request(routes, rpc_id, payload, true);
    if (*type == "question/requested") return map_interaction_request(routes, rpc_id, payload, false);
    if (*type == "approval/resolved") return map_resolved(routes, rpc_id, payload, true);
    if (*type == "question/resolved") return map_resolved(routes, rpc_id, payload, false);
  } catch (const std::exception&) {
    // Every access above is checked; this only guards the promise that no payload throws
    // (an allocation failure, say).
  }
  return {};
}

Json dsh_task_action_to_value(const DshTaskAction& action) {
  struct Visitor {
    Json operator()(const act::Emit& a) const {
      return {{"action", "emit"}, {"event", session::display_event_to_value(a.event)}};
    }
    Json operator()(const act::EndTurn& a) const {
      Json out = {{"action", "end_turn"}};
      if (a.cancelled) out["cancelled"] = true;
      return out;
    }
    Json operator()(const act::MarkTurnFailed&) const { return {{"action", "mark_turn_failed"}}; }
    Json operator()(const act::OpenInteraction& a) const {
      Json pending;
      if (const auto* ap = std::get_if<DshApprovalPending>(&a.pending)) {
        pending = {{"approval", {{"session_id", ap->session_id}, {"approval_id", ap->approval_id}}}};
      } else {
        pending = {{"question", {{"session_id", std::get<DshQuestionPending>(a.pending).session_id}}}};
      }
      return {{"action", "open_interaction"},
              {"rpc_id", a.rpc_id},
              {"pending", std::move(pending)},
              {"event", session::display_event_to_value(a.event)}};
    }
    Json operator()(const act::ResolveInteraction& a) const {
      Json out = {{"action", "resolve_interaction"}, {"key", a.key}};
      if (a.approval_id) out["approval_id"] = *a.approval_id;
      return out;
    }
  };
  return std::visit(Visitor{}, action);
}

void DshSessionTable::bind(std::string session_id, int64_t task_id) {
  std::unique_lock lock(mu_);
  map_[std::move(session_id)] = task_id;
}

std::map<std::string, int64_t> DshSessionTable::copy() const {
  std::shared_lock lock(mu_);
  return map_;
}

void bind_dsh_session_task(DshSessionTable& table, std::string session_id, int64_t task_id) {
  table.bind(std::move(session_id), task_id);
}

}  // namespace tw::dsh
