#include "session/display_event.h"

#include <nlohmann/json.hpp>

#include "session/records.h"

namespace tw::session {
namespace detail {

void write_usage(std::string& out, const Usage& u) {
  ObjectWriter w(out);
  w.u64("input_tokens", u.input_tokens);
  w.u64("cache_creation_input_tokens", u.cache_creation_input_tokens);
  w.u64("cache_read_input_tokens", u.cache_read_input_tokens);
  w.u64("output_tokens", u.output_tokens);
  if (u.used_ratio) w.dbl("used_ratio", *u.used_ratio);
  w.end();
}

void write_sub_agent_usage(std::string& out, const SubAgentUsage& u) {
  ObjectWriter w(out);
  w.u64("total_tokens", u.total_tokens);
  w.u64("tool_uses", u.tool_uses);
  w.u64("duration_ms", u.duration_ms);
  w.end();
}

namespace {
template <class T, class F>
void write_list(std::string& out, const std::vector<T>& items, F&& one) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    one(out, items[i]);
  }
  out += ']';
}

void write_phase(std::string& out, const WorkflowPhase& p) {
  ObjectWriter w(out);
  w.u64("index", p.index);
  w.str("title", p.title);
  w.end();
}

void write_agent(std::string& out, const WorkflowAgent& a) {
  ObjectWriter w(out);
  w.u64("index", a.index);
  w.str("label", a.label);
  w.u64("phaseIndex", a.phase_index);
  w.str("phaseTitle", a.phase_title);
  w.opt_str("model", a.model);
  w.str("state", a.state);
  w.opt_str("agentId", a.agent_id);
  w.end();
}
}  // namespace

void write_phases(std::string& out, const std::vector<WorkflowPhase>& phases) {
  write_list(out, phases, write_phase);
}
void write_agents(std::string& out, const std::vector<WorkflowAgent>& agents) {
  write_list(out, agents, write_agent);
}
void write_context_items(std::string& out, const std::vector<ContextItem>& items) {
  write_list(out, items, [](std::string& o, const ContextItem& item) {
    ObjectWriter w(o);
    w.str("name", item.name);
    w.str("text", item.text);
    w.end();
  });
}

}  // namespace detail

using detail::ObjectWriter;

namespace {

void fields(ObjectWriter& w, const ev::Init& e) { w.str("session_id", e.session_id); }
template <class T>
  requires requires(T t) { t.text; t.parent_tool_use_id; }
void fields(ObjectWriter& w, const T& e) {
  w.str("text", e.text);
  w.opt_str("parentToolUseId", e.parent_tool_use_id);
}
void fields(ObjectWriter& w, const ev::ToolUse& e) {
  w.str("tool_use_id", e.tool_use_id);
  w.str("name", e.name);
  w.json("input", *e.input);
  w.opt_str("parentToolUseId", e.parent_tool_use_id);
}
void fields(ObjectWriter& w, const ev::ToolResult& e) {
  w.str("tool_use_id", e.tool_use_id);
  w.str("content", e.content);
  w.flag("is_error", e.is_error);
  w.opt_str("parentToolUseId", e.parent_tool_use_id);
}
void fields(ObjectWriter& w, const ev::AskUserQuestion& e) {
  w.str("request_id", e.request_id);
  w.json("questions", *e.questions);
}
void fields(ObjectWriter& w, const ev::PermissionRequest& e) {
  w.str("request_id", e.request_id);
  w.str("tool_name", e.tool_name);
  w.json("input", *e.input);
  w.opt_str("tool_use_id", e.tool_use_id);
}
void fields(ObjectWriter& w, const ev::ControlPermission& e) {
  w.str("request_id", e.request_id);
  w.str("tool_name", e.tool_name);
  w.json("input", *e.input);
  w.null_str("tool_use_id", e.tool_use_id);
}
void fields(ObjectWriter& w, const ev::InteractionResolved& e) {
  w.str("request_id", e.request_id);
  if (e.answers) w.json("answers", **e.answers);
  w.opt_str("behavior", e.behavior);
}
void fields(ObjectWriter& w, const ev::Result& e) { w.flag("is_error", e.is_error); }
void fields(ObjectWriter& w, const ev::SystemNote& e) {
  w.str("text", e.text);
  w.opt_str("level", e.level);
}
void fields(ObjectWriter& w, const ev::ContextInjection& e) {
  w.str("label", e.label);
  w.str("source", e.source);
  detail::write_context_items(w.key("items"), e.items);
  w.str("text", e.text);
}
void fields(ObjectWriter& w, const ev::UsageReport& e) { detail::write_usage(w.key("usage"), e.usage); }
void fields(ObjectWriter& w, const ev::UserEcho& e) { w.str("uuid", e.uuid); }
void fields(ObjectWriter& w, const ev::UserSendCanceled& e) { w.u64("ord", e.ord); }
void fields(ObjectWriter& w, const ev::WorkflowTaskStarted& e) {
  w.str("task_id", e.task_id);
  w.str("tool_use_id", e.tool_use_id);
  w.str("workflow_name", e.workflow_name);
  w.str("summary", e.summary);
}
void fields(ObjectWriter& w, const ev::BgTaskStarted& e) {
  w.str("task_id", e.task_id);
  w.str("tool_use_id", e.tool_use_id);
  w.str("taskKind", e.task_kind);
  w.str("description", e.description);
  w.opt_str("subagentType", e.subagent_type);
}
void fields(ObjectWriter& w, const ev::WorkflowTaskProgress& e) {
  w.str("task_id", e.task_id);
  w.str("tool_use_id", e.tool_use_id);
  detail::write_phases(w.key("phases"), e.phases);
  detail::write_agents(w.key("agents"), e.agents);
  if (e.usage) detail::write_sub_agent_usage(w.key("usage"), *e.usage);
}
void fields(ObjectWriter& w, const ev::WorkflowTaskUpdated& e) {
  w.str("task_id", e.task_id);
  w.str("status", e.status);
}
void fields(ObjectWriter& w, const ev::WorkflowTaskNotification& e) {
  w.str("task_id", e.task_id);
  w.str("tool_use_id", e.tool_use_id);
  w.str("status", e.status);
  w.str("summary", e.summary);
  w.opt_str("output_file", e.output_file);
  if (e.usage) detail::write_sub_agent_usage(w.key("usage"), *e.usage);
  w.opt_str("result", e.result);
}
void fields(ObjectWriter& w, const ev::SubAgentLifecycle& e) {
  w.opt_str("tool_use_id", e.tool_use_id);
  w.str("agent_id", e.agent_id);
  w.opt_str("agent_type", e.agent_type);
  w.opt_str("description", e.description);
  w.str("status", e.status);
  w.opt_str("result", e.result);
  w.opt_u64("duration_ms", e.duration_ms);
  w.opt_u64("tokens", e.tokens);
  w.opt_u64("tool_uses", e.tool_uses);
  w.opt_str("error", e.error);
}
void fields(ObjectWriter& w, const ev::Unknown& e) { w.str("raw", e.raw); }
void fields(ObjectWriter& w, const ev::ApiRetry& e) {
  w.u64("attempt", e.attempt);
  w.u64("max_retries", e.max_retries);
  w.u64("retry_delay_ms", e.retry_delay_ms);
  w.opt_u64("error_status", e.error_status);
  w.opt_str("error", e.error);
}
void fields(ObjectWriter& w, const ev::CheckpointFailed& e) {
  w.u64("ord", e.ord);
  w.str("reason", e.reason);
}

}  // namespace

std::string serialize_usage(const Usage& usage) {
  std::string out;
  detail::write_usage(out, usage);
  return out;
}
Json usage_to_value(const Usage& usage) { return detail::value_of(serialize_usage(usage)); }
Json sub_agent_usage_to_value(const SubAgentUsage& usage) {
  std::string out;
  detail::write_sub_agent_usage(out, usage);
  return detail::value_of(out);
}
Json workflow_phase_to_value(const WorkflowPhase& phase) {
  std::string out;
  detail::write_phases(out, {phase});
  return detail::value_of(out)[0];
}
Json workflow_agent_to_value(const WorkflowAgent& agent) {
  std::string out;
  detail::write_agents(out, {agent});
  return detail::value_of(out)[0];
}

std::string_view display_event_kind(const DisplayEvent& event) {
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kKind; }, event);
}

std::vector<DisplayEvent> tag_subagent_events(std::vector<DisplayEvent> events, std::string_view parent) {
  for (auto& event : events) {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ev::AssistantText> || std::is_same_v<T, ev::AssistantDelta> ||
                        std::is_same_v<T, ev::ThinkingDelta> || std::is_same_v<T, ev::Thinking> ||
                        std::is_same_v<T, ev::ToolUse> || std::is_same_v<T, ev::ToolResult>) {
            e.parent_tool_use_id = std::string(parent);
          }
        },
        event);
  }
  return events;
}

std::string serialize_display_event(const DisplayEvent& event) {
  std::string out;
  out.reserve(64);
  std::visit(
      [&](const auto& e) {
        ObjectWriter w(out);
        w.str("kind", std::decay_t<decltype(e)>::kKind);
        fields(w, e);
        w.end();
      },
      event);
  return out;
}

// The value form is read back from the text form so that the two can never disagree.
Json display_event_to_value(const DisplayEvent& event) {
  return detail::value_of(serialize_display_event(event));
}

}  // namespace tw::session
