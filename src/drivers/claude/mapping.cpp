// One line of the CLI's stream-JSON output → one display event. Pure: no state between
// lines, so the reader loop decides what each event means for the live process.
#include "base/json/limited.h"
#include "drivers/claude/background.h"
#include "drivers/claude/json_util.h"
#include "drivers/claude/wire.h"

namespace tw::claude {

using namespace detail;
namespace ev = session::ev;

std::string tool_result_text(const Json* content) {
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string out;
    bool any = false;
    for (const auto& block : *content) {
      if (!str_equals(field(block, "type"), "text")) continue;
      if (any) out += '\n';
      any = true;
      if (const std::string* t = str_ptr(field(block, "text"))) out += *t;
    }
    if (any) return out;
  }
  return compact(*content);
}

std::optional<session::SubAgentUsage> parse_subagent_usage(const Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  return session::SubAgentUsage{count_of(value, "total_tokens"), count_of(value, "tool_uses"),
                                count_of(value, "duration_ms")};
}

std::optional<session::Usage> claude_usage_from_message(const Json& line) {
  // A present `usage` that is not an object does not fall back to message.usage.
  const Json* usage = field(line, "usage");
  if (usage == nullptr) usage = field(field(line, "message"), "usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  session::Usage out;
  out.input_tokens = count_of(usage, "input_tokens");
  out.cache_creation_input_tokens = count_of(usage, "cache_creation_input_tokens");
  out.cache_read_input_tokens = count_of(usage, "cache_read_input_tokens");
  out.output_tokens = count_of(usage, "output_tokens");
  if (const Json* ratio = field(usage, "context_usage_ratio"); ratio && ratio->is_number()) {
    out.used_ratio = ratio->get<double>();
  }
  return out;
}

std::pair<std::vector<session::WorkflowPhase>, std::vector<session::WorkflowAgent>>
parse_workflow_progress(const Json* value) {
  std::pair<std::vector<session::WorkflowPhase>, std::vector<session::WorkflowAgent>> out;
  if (value == nullptr || !value->is_array()) return out;
  // Indices are stored as 32 bits: the low 32 bits of a larger value.
  auto index = [](const Json& o, std::string_view key) {
    return static_cast<uint32_t>(count_of(&o, key));
  };
  for (const auto& item : *value) {
    const std::string* type = str_ptr(field(item, "type"));
    if (type == nullptr) continue;
    if (*type == "workflow_phase") {
      out.first.push_back({index(item, "index"), text_of(&item, "title")});
    } else if (*type == "workflow_agent") {
      session::WorkflowAgent a;
      a.index = index(item, "index");
      a.label = text_of(&item, "label");
      a.phase_index = index(item, "phaseIndex");
      a.phase_title = text_of(&item, "phaseTitle");
      a.model = opt_text(&item, "model");
      a.state = text_of(&item, "state");
      a.agent_id = opt_text(&item, "agentId");
      out.second.push_back(std::move(a));
    }
  }
  return out;
}

namespace {

using Opt = std::optional<std::string>;

DisplayEvent unknown(std::string_view line) { return ev::Unknown{std::string(line)}; }

// The first tool_use block that names a tool other than AskUserQuestion, which the reader
// shows as a question instead.
std::optional<ev::ToolUse> next_tool_use_event(const Json& blocks, const Opt& parent) {
  for (const auto& block : blocks) {
    if (!str_equals(field(block, "type"), "tool_use")) continue;
    const std::string* name = str_ptr(field(block, "name"));
    const std::string* id = str_ptr(field(block, "id"));
    if (name == nullptr || *name == "AskUserQuestion" || id == nullptr) continue;
    const Json* input = field(block, "input");
    return ev::ToolUse{*id, *name, input ? *input : Json(nullptr), parent};
  }
  return std::nullopt;
}

std::string joined_block_texts(const Json& blocks, std::string_view type, std::string_view key) {
  std::string out;
  for (const auto& block : blocks) {
    if (!str_equals(field(block, "type"), type)) continue;
    if (const std::string* t = str_ptr(field(block, key))) out += *t;
  }
  return out;
}

DisplayEvent map_user(const Json& doc, std::string_view line, const Opt& parent) {
  if (is_true(&doc, "isReplay")) return ev::UserEcho{text_of(&doc, "uuid")};
  const Json* content = field(field(doc, "message"), "content");
  if (content == nullptr) return unknown(line);
  if (content->is_string()) {
    if (session::is_compact_notice(content->get_ref<const std::string&>())) {
      return ev::SystemNote{"对话已压缩", std::nullopt};
    }
    return unknown(line);
  }
  if (!content->is_array()) return unknown(line);
  for (const auto& block : *content) {
    if (!str_equals(field(block, "type"), "tool_result")) continue;
    const std::string* id = str_ptr(field(block, "tool_use_id"));
    if (id == nullptr || id->empty()) return unknown(line);
    return ev::ToolResult{*id, tool_result_text(field(block, "content")), is_true(&block, "is_error"), parent};
  }
  return unknown(line);
}

DisplayEvent map_system(const Json& doc, std::string_view line) {
  const std::string* subtype = str_ptr(field(doc, "subtype"));
  if (subtype == nullptr) return unknown(line);
  if (*subtype == "init") return ev::Init{text_of(&doc, "session_id")};
  if (*subtype == "task_started") {
    const std::string* task_type = str_ptr(field(doc, "task_type"));
    if (task_type && (*task_type == "local_agent" || *task_type == "local_bash")) {
      return ev::BgTaskStarted{text_of(&doc, "task_id"), text_of(&doc, "tool_use_id"), *task_type,
                               text_of(&doc, "description"), opt_text(&doc, "subagent_type")};
    }
    if (task_type && *task_type == "local_workflow") {
      return ev::WorkflowTaskStarted{text_of(&doc, "task_id"), text_of(&doc, "tool_use_id"),
                                     text_of(&doc, "workflow_name"), text_of(&doc, "description")};
    }
    return unknown(line);
  }
  if (*subtype == "api_retry") {
    // A line without the counts is not one this reading knows; left raw.
    auto attempt = count_value(field(doc, "attempt"));
    if (!attempt) return unknown(line);
    return ev::ApiRetry{*attempt, count_of(&doc, "max_retries"), count_of(&doc, "retry_delay_ms"),
                        count_value(field(doc, "error_status")), opt_text(&doc, "error")};
  }
  if (*subtype == "task_updated") {
    return ev::WorkflowTaskUpdated{text_of(&doc, "task_id"), text_of(field(doc, "patch"), "status")};
  }
  if (*subtype == "task_notification") {
    return ev::WorkflowTaskNotification{text_of(&doc, "task_id"),  text_of(&doc, "tool_use_id"),
                                        text_of(&doc, "status"),   text_of(&doc, "summary"),
                                        opt_text(&doc, "output_file"), parse_subagent_usage(field(doc, "usage")),
                                        std::nullopt};
  }
  if (*subtype == "task_progress") {
    auto [phases, agents] = parse_workflow_progress(field(doc, "workflow_progress"));
    return ev::WorkflowTaskProgress{text_of(&doc, "task_id"), text_of(&doc, "tool_use_id"), std::move(phases),
                                    std::move(agents), parse_subagent_usage(field(doc, "usage"))};
  }
  return unknown(line);
}

DisplayEvent map_assistant(const Json& doc, std::string_view line, const Opt& parent) {
  const Json* content = field(field(doc, "message"), "content");
  if (content == nullptr || !content->is_array()) return unknown(line);
  if (auto tool = next_tool_use_event(*content, parent)) return std::move(*tool);
  if (std::string thinking = joined_block_texts(*content, "thinking", "thinking"); !thinking.empty()) {
    return ev::Thinking{std::move(thinking), parent};
  }
  if (std::string text = joined_block_texts(*content, "text", "text"); !text.empty()) {
    // A model call that failed for good arrives as a reply of the CLI's own making with the
    // failure's code beside it ("authentication_failed"): it is the turn's error, not an
    // answer.
    if (const std::string* error = str_ptr(field(doc, "error")); error && !error->empty() && !parent) {
      return ev::SystemNote{std::move(text), std::string("error")};
    }
    return ev::AssistantText{std::move(text), parent};
  }
  return unknown(line);
}

DisplayEvent map_stream_event(const Json& doc, std::string_view line, const Opt& parent) {
  const Json* event = field(doc, "event");
  if (!str_equals(field(event, "type"), "content_block_delta")) return unknown(line);
  const Json* delta = field(event, "delta");
  const std::string* delta_type = str_ptr(field(delta, "type"));
  if (delta_type == nullptr) return unknown(line);
  if (*delta_type == "text_delta") {
    if (const std::string* text = str_ptr(field(delta, "text"))) return ev::AssistantDelta{*text, parent};
  } else if (*delta_type == "thinking_delta") {
    const std::string* thinking = str_ptr(field(delta, "thinking"));
    if (thinking && !thinking->empty()) return ev::ThinkingDelta{*thinking, parent};
  }
  return unknown(line);
}

DisplayEvent map_control_request(const Json& doc, std::string_view line) {
  const Json* request = field(doc, "request");
  if (!str_equals(field(request, "subtype"), "can_use_tool")) return unknown(line);
  const Json* input = field(request, "input");
  return ev::ControlPermission{text_of(&doc, "request_id"), text_of(request, "tool_name"),
                               input ? *input : Json(nullptr), opt_text(request, "tool_use_id")};
}

}  // namespace

DisplayEvent claude_line_to_events(std::string_view line) {
  Json doc = tw::json::parse_limited<Json>(line, false);
  if (doc.is_discarded()) return unknown(line);
  const std::string* type = str_ptr(field(doc, "type"));
  if (type == nullptr) return unknown(line);
  Opt parent;
  if (const std::string* p = str_ptr(field(doc, "parent_tool_use_id")); p && !p->empty()) parent = *p;

  if (*type == "stream_event") return map_stream_event(doc, line, parent);
  if (*type == "assistant") return map_assistant(doc, line, parent);
  if (*type == "user") return map_user(doc, line, parent);
  if (*type == "system") return map_system(doc, line);
  if (*type == "result") return ev::Result{is_true(&doc, "is_error")};
  if (*type == "control_request") return map_control_request(doc, line);
  return unknown(line);
}

std::optional<std::string> claude_session_writes_lost(std::string_view line) {
  // Every output line passes here: only the rare line that names the subtype is parsed.
  if (line.find("\"session_writes_lost\"") == std::string_view::npos) return std::nullopt;
  Json doc = tw::json::parse_limited<Json>(line, false);
  if (doc.is_discarded() || !str_equals(field(doc, "type"), "system") ||
      !str_equals(field(doc, "subtype"), "session_writes_lost")) {
    return std::nullopt;
  }
  std::string what;
  if (const Json* lost = field(doc, "lost"); lost && lost->is_array()) {
    for (const auto& item : *lost) {
      if (item.is_string()) what += (what.empty() ? "" : ", ") + item.get<std::string>();
    }
  }
  const std::string code = text_of(&doc, "error_code");
  if (what.empty()) what = "session";
  return code.empty() ? what : what + ": " + code;
}

std::optional<session::Usage> main_thread_usage(std::string_view line) {
  Json doc = tw::json::parse_limited<Json>(line, false);
  if (doc.is_discarded() || !str_equals(field(doc, "type"), "assistant")) return std::nullopt;
  if (is_true(&doc, "isSidechain")) return std::nullopt;
  if (const std::string* p = str_ptr(field(doc, "parent_tool_use_id")); p && !p->empty()) return std::nullopt;
  return claude_usage_from_message(doc);
}

std::optional<double> qoder_context_ratio(bool qoder, std::string_view line) {
  if (!qoder) return std::nullopt;
  Json doc = tw::json::parse_limited<Json>(line, false);
  if (doc.is_discarded()) return std::nullopt;
  const Json* ratio = field(field(doc, "usage"), "context_usage_ratio");
  if (ratio == nullptr || !ratio->is_number()) return std::nullopt;
  return ratio->get<double>();
}

std::vector<DisplayEvent> turn_end_events(const std::optional<session::Usage>& last_usage, bool is_error,
                                          std::optional<double> ratio) {
  std::vector<DisplayEvent> out;
  if (last_usage || ratio) {
    session::Usage usage = last_usage.value_or(session::Usage{});
    usage.used_ratio = ratio ? ratio : (last_usage ? last_usage->used_ratio : std::nullopt);
    out.push_back(ev::UsageReport{usage});
  }
  out.push_back(ev::Result{is_error});
  return out;
}

}  // namespace tw::claude
