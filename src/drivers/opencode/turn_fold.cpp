#include "base/json/limited.h"
#include "drivers/opencode/opencode.h"
#include "drivers/opencode/text_util.h"

namespace tw::opencode {

namespace {

namespace ev = session::ev;
using detail::member;
using detail::string_member;

}  // namespace

std::optional<DisplayEvent> fold_stream_delta(DisplayEvent event, StreamFlags& flags) {
  if (auto* d = std::get_if<ev::AssistantDelta>(&event)) {
    flags.text_streamed = true;
    return ev::AssistantText{std::move(d->text), std::move(d->parent_tool_use_id)};
  }
  if (std::holds_alternative<ev::AssistantText>(event)) {
    if (flags.text_streamed) {
      flags.text_streamed = false;
      return std::nullopt;
    }
    return event;
  }
  if (auto* d = std::get_if<ev::ThinkingDelta>(&event)) {
    flags.thinking_streamed = true;
    return ev::Thinking{std::move(d->text), std::move(d->parent_tool_use_id)};
  }
  if (std::holds_alternative<ev::Thinking>(event)) {
    if (flags.thinking_streamed) {
      flags.thinking_streamed = false;
      return std::nullopt;
    }
    return event;
  }
  if (std::holds_alternative<ev::ToolUse>(event)) flags = StreamFlags{};
  return event;
}

std::optional<DisplayEvent> wrap_child_session_event(DisplayEvent event, std::string_view parent_tool_use_id) {
  if (std::holds_alternative<ev::Init>(event) || std::holds_alternative<ev::Result>(event) ||
      std::holds_alternative<ev::UsageReport>(event)) {
    return std::nullopt;
  }
  std::vector<DisplayEvent> one;
  one.push_back(std::move(event));
  return std::move(tag_subagent_events(std::move(one), parent_tool_use_id).front());
}

TurnStep OpencodeTurnFold::on_event(const Json& event) {
  TurnStep step;
  auto session = opencode_event_session_id(event);
  ChildSession* child = nullptr;
  if (session && *session != own_session_) {
    auto it = child_sessions_.find(*session);
    if (it == child_sessions_.end()) return step;  // another task's session on the shared server
    child = &it->second;
  }
  const std::string* type = string_member(event, "type");
  const Json* props = member(event, "properties");
  static const Json kEmpty = Json::object();
  const Json& p = props && props->is_object() ? *props : kEmpty;

  if (type && *type == "message.part.updated") {
    const Json* part = member(p, "part");
    const std::string* id = part ? string_member(*part, "id") : nullptr;
    const std::string* part_type = part ? string_member(*part, "type") : nullptr;
    if (id && part_type) part_types_[*id] = *part_type;
  }
  // Whether this event is the finished repeat of a part that was streamed.
  bool streamed_repeat = false;
  if (type && *type == "message.part.delta") {
    if (const std::string* part_id = string_member(p, "partID")) streamed_parts_.insert(*part_id);
  } else if (type && *type == "message.part.updated") {
    const Json* part = member(p, "part");
    const std::string* id = part ? string_member(*part, "id") : nullptr;
    streamed_repeat = id && streamed_parts_.count(*id);
  }
  if (auto pair = opencode_task_child_session(event)) {
    // The pointer into the map stays valid: unordered_map never moves its nodes.
    child_sessions_.try_emplace(pair->first, ChildSession{pair->second, {}});
  }
  step.activity = !type || (*type != "server.heartbeat" && *type != "server.connected");
  if (type && *type == "permission.asked") {
    const std::string* id = string_member(p, "id");
    const std::string* asker = string_member(p, "sessionID");
    if (id && asker) step.permission = TurnStep::Permission{*id, *asker, opencode_permission_request(p)};
  }
  if (type && *type == "question.asked") {
    const std::string* id = string_member(p, "id");
    const std::string* asker = string_member(p, "sessionID");
    const Json* questions = member(p, "questions");
    if (id && asker) {
      step.question = TurnStep::Question{*id, *asker, questions ? *questions : Json::array()};
    }
  }
  if (type && (*type == "question.replied" || *type == "question.rejected" || *type == "permission.replied")) {
    if (const std::string* id = string_member(p, "requestID")) step.settled = *id;
  }

  for (auto& mapped : map_opencode_event(event, part_types_)) {
    if (std::holds_alternative<ev::AssistantText>(mapped) || std::holds_alternative<ev::Thinking>(mapped)) {
      StreamFlags& flags = child ? child->flags : main_flags_;
      if (streamed_repeat) {
        (std::holds_alternative<ev::AssistantText>(mapped) ? flags.text_streamed : flags.thinking_streamed) = false;
        continue;
      }
      // A finished part that never streamed is shown whole, whatever streamed before it.
      (std::holds_alternative<ev::AssistantText>(mapped) ? flags.text_streamed : flags.thinking_streamed) = false;
    }
    if (auto* use = std::get_if<session::ev::ToolUse>(&mapped)) {
      if (!emitted_tool_uses_.insert(use->tool_use_id).second) continue;
    }
    if (child) {
      auto folded = fold_stream_delta(std::move(mapped), child->flags);
      if (!folded) continue;
      if (auto wrapped = wrap_child_session_event(std::move(*folded), child->parent_tool_use_id)) {
        step.emit.push_back(std::move(*wrapped));
      }
      continue;
    }
    if (auto* init = std::get_if<ev::Init>(&mapped)) {
      if (own_session_.empty() || init->session_id == own_session_) step.session_id = init->session_id;
      continue;
    }
    if (auto* usage = std::get_if<ev::UsageReport>(&mapped)) {
      pending_usage_ = usage->usage;
      continue;
    }
    if (auto* result = std::get_if<ev::Result>(&mapped)) {
      step.end = result->is_error;
      return step;
    }
    if (auto folded = fold_stream_delta(std::move(mapped), main_flags_)) step.emit.push_back(std::move(*folded));
  }
  return step;
}

std::optional<session::Usage> OpencodeTurnFold::take_pending_usage() {
  auto out = std::move(pending_usage_);
  pending_usage_.reset();
  return out;
}

std::optional<Json> opencode_data_line(std::string_view line) {
  if (line.size() < 5 || line.substr(0, 5) != "data:") return std::nullopt;
  std::string_view payload = line.substr(5);
  while (!payload.empty() && (payload.front() == ' ' || payload.front() == '\t')) payload.remove_prefix(1);
  while (!payload.empty() && (payload.back() == ' ' || payload.back() == '\t' || payload.back() == '\r')) {
    payload.remove_suffix(1);
  }
  if (payload.empty()) return std::nullopt;
  Json value = tw::json::parse_limited<Json>(payload, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace tw::opencode
