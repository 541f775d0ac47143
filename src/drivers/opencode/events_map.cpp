#include "drivers/opencode/opencode.h"
#include "drivers/opencode/text_util.h"

namespace tw::opencode {

namespace {

using detail::count_of;
using detail::member;
using detail::string_member;
using detail::string_or_empty;
using detail::value_or_null;
namespace ev = session::ev;

const Json& null_json() {
  static const Json kNull;
  return kNull;
}

const Json& object_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m && m->is_object() ? *m : null_json();
}

// The tool call a permission asks about: its `callID`, the id the session's tool parts carry.
std::optional<std::string> permission_call_id(const Json& props) {
  const std::string* call = string_member(object_member(props, "tool"), "callID");
  if (!call || call->empty()) return std::nullopt;
  return *call;
}

std::string session_error_text(const Json& properties) {
  const Json* error = member(properties, "error");
  if (!error || error->is_null()) return "opencode 会话错误";
  const Json& data = object_member(*error, "data");
  if (const auto* message = string_member(data, "message")) {
    // The provider's status leads, as the other CLIs word it, so a refused key reads as one.
    const Json* status = member(data, "statusCode");
    if (status && status->is_number_integer() && status->get<int64_t>() > 0)
      return std::to_string(status->get<int64_t>()) + " " + *message;
    return *message;
  }
  if (const auto* name = string_member(*error, "name")) return *name;
  return error->dump(-1, ' ', false, Json::error_handler_t::replace);
}

void map_tool_part(const Json& part, std::vector<DisplayEvent>& out) {
  const Json* state = member(part, "state");
  if (!state) return;
  std::string call_id = string_or_empty(part, "callID");
  std::string tool = string_or_empty(part, "tool");
  std::string status = string_or_empty(*state, "status");
  if (status == "running") {
    auto [name, input] = normalize_opencode_tool(tool, value_or_null(*state, "input"));
    out.push_back(ev::ToolUse{std::move(call_id), std::move(name), std::move(input), {}});
  } else if (status == "completed") {
    std::string content = string_or_empty(*state, "output");
    if (tool == "skill") content = clean_opencode_skill_output(content);
    if (tool == "read") content = clean_opencode_read_output(content);
    out.push_back(ev::ToolResult{std::move(call_id), std::move(content), false, {}});
  } else if (status == "error") {
    out.push_back(ev::ToolResult{std::move(call_id), string_or_empty(*state, "error"), true, {}});
  }
}

void map_part_updated(const Json& properties, std::vector<DisplayEvent>& out) {
  const Json* part = member(properties, "part");
  if (!part) return;
  const std::string* type = string_member(*part, "type");
  if (!type) return;
  const Json* time = member(*part, "time");
  bool finished = time && member(*time, "end") != nullptr;
  if (*type == "text") {
    if (finished) out.push_back(ev::AssistantText{string_or_empty(*part, "text"), {}});
  } else if (*type == "reasoning") {
    std::string text = string_or_empty(*part, "text");
    if (finished && !text.empty()) out.push_back(ev::Thinking{std::move(text), {}});
  } else if (*type == "step-finish") {
    const Json* tokens = member(*part, "tokens");
    if (!tokens) return;
    session::Usage usage;
    usage.input_tokens = count_of(*tokens, "input");
    usage.output_tokens = count_of(*tokens, "output");
    const Json& cache = object_member(*tokens, "cache");
    usage.cache_creation_input_tokens = count_of(cache, "write");
    usage.cache_read_input_tokens = count_of(cache, "read");
    out.push_back(ev::UsageReport{usage});
  } else if (*type == "tool") {
    map_tool_part(*part, out);
  }
}

}  // namespace

std::vector<DisplayEvent> map_opencode_part_delta(const Json& properties, std::optional<std::string_view> known_type) {
  std::string delta = string_or_empty(properties, "delta");
  if (known_type && *known_type == "reasoning") return {ev::ThinkingDelta{std::move(delta), {}}};
  const std::string* field = string_member(properties, "field");
  if (field && *field == "reasoning") return {ev::ThinkingDelta{std::move(delta), {}}};
  if (field && *field == "text") return {ev::AssistantDelta{std::move(delta), {}}};
  return {};
}

std::vector<DisplayEvent> map_opencode_event(const Json& event, const PartTypes& part_types) {
  std::vector<DisplayEvent> out;
  const std::string* type = string_member(event, "type");
  if (!type) return out;
  const Json& props = object_member(event, "properties");
  if (*type == "message.part.delta") {
    std::optional<std::string_view> known;
    auto it = part_types.find(string_or_empty(props, "partID"));
    if (it != part_types.end()) known = it->second;
    return map_opencode_part_delta(props, known);
  }
  if (*type == "message.part.updated") {
    map_part_updated(props, out);
  } else if (*type == "session.idle") {
    out.push_back(ev::Result{false});
  } else if (*type == "session.error") {
    const std::string* name = string_member(object_member(props, "error"), "name");
    if (name && *name == "MessageAbortedError") {
      out.push_back(ev::Result{false});
    } else {
      out.push_back(ev::SystemNote{session_error_text(props), std::string("error")});
      out.push_back(ev::Result{true});
    }
  } else if (*type == "session.status") {
    // OpenCode retries a failed model call by itself (without a limit it names), saying so
    // only here; the chat counts the tries in one note.
    const Json& status = object_member(props, "status");
    const std::string* kind = string_member(status, "type");
    if (kind && *kind == "retry") {
      ev::ApiRetry r;
      r.attempt = count_of(status, "attempt");
      if (const auto* message = string_member(status, "message")) r.error = *message;
      out.push_back(std::move(r));
    }
  } else if (*type == "session.created" || *type == "session.updated") {
    const std::string* id = string_member(object_member(props, "info"), "id");
    if (id && !id->empty()) out.push_back(ev::Init{*id});
  } else if (*type == "question.asked") {
    out.push_back(ev::AskUserQuestion{string_or_empty(props, "id"), value_or_null(props, "questions")});
  } else if (*type == "permission.asked") {
    out.push_back(
        ev::PermissionRequest{string_or_empty(props, "id"), string_or_empty(props, "permission"),
                              value_or_null(props, "metadata"), permission_call_id(props)});
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> opencode_task_child_session(const Json& event) {
  const Json& part = object_member(object_member(event, "properties"), "part");
  const std::string* type = string_member(part, "type");
  const std::string* tool = string_member(part, "tool");
  const std::string* call = string_member(part, "callID");
  if (!type || *type != "tool" || !tool || *tool != "task" || !call || call->empty()) return std::nullopt;
  const std::string* child =
      string_member(object_member(object_member(part, "state"), "metadata"), "sessionId");
  if (!child || child->empty()) return std::nullopt;
  return std::make_pair(*child, *call);
}

Json opencode_permission_request(const Json& properties) {
  Json record = Json::object();
  record["kind"] = "permission_request";
  record["request_id"] = string_or_empty(properties, "id");
  record["tool_name"] = string_or_empty(properties, "permission");
  record["input"] = value_or_null(properties, "metadata");
  if (auto call = permission_call_id(properties)) record["tool_use_id"] = *call;
  return record;
}

std::optional<std::string> opencode_event_session_id(const Json& event) {
  const Json& props = object_member(event, "properties");
  if (const auto* s = string_member(props, "sessionID")) return *s;
  if (const auto* s = string_member(object_member(props, "part"), "sessionID")) return *s;
  if (const auto* s = string_member(object_member(props, "info"), "id")) return *s;
  return std::nullopt;
}

std::vector<DisplayEvent> tag_subagent_events(std::vector<DisplayEvent> events, std::string_view parent_id) {
  for (auto& e : events) {
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ev::AssistantText> || std::is_same_v<T, ev::AssistantDelta> ||
                        std::is_same_v<T, ev::ThinkingDelta> || std::is_same_v<T, ev::Thinking> ||
                        std::is_same_v<T, ev::ToolUse> || std::is_same_v<T, ev::ToolResult>) {
            v.parent_tool_use_id = std::string(parent_id);
          }
        },
        e);
  }
  return events;
}

}  // namespace tw::opencode
