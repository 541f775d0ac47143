// Classification of Pi's RPC output lines into what the reader loop carries out.
#include <nlohmann/json.hpp>

#include "base/json/limited.h"
#include "drivers/pi/pi.h"

namespace tw::pi {

namespace ev = session::ev;

namespace {

const Json kNull;

const Json& field(const Json& obj, const char* key) {
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::optional<std::string> text(const Json& obj, const char* key) {
  const Json& v = field(obj, key);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// A non-negative integer; a negative number or one with a fraction counts as absent.
std::optional<uint64_t> count(const Json& obj, const char* key) {
  const Json& v = field(obj, key);
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// The HTTP status a provider's failure text starts with ("401 Incorrect API key provided").
std::optional<uint64_t> leading_status(const std::string& message) {
  if (message.size() < 4 || message[3] != ' ') return std::nullopt;
  uint64_t status = 0;
  for (int i = 0; i < 3; ++i) {
    if (message[i] < '0' || message[i] > '9') return std::nullopt;
    status = status * 10 + static_cast<uint64_t>(message[i] - '0');
  }
  if (status < 100) return std::nullopt;
  return status;
}

in::Display error_note(std::string t) { return in::Display{ev::SystemNote{std::move(t), std::string("error")}}; }
in::Display note(std::string t) { return in::Display{ev::SystemNote{std::move(t), std::nullopt}}; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::optional<BridgeReport> parse_report(std::string_view rest) {
  Json j = tw::json::parse_limited<Json>(rest, false);
  if (!j.is_object()) return std::nullopt;
  auto proto = text(j, "protocol");
  auto bv = text(j, "bridgeVersion");
  const Json& v = field(j, "version");
  const Json& caps = field(j, "capabilities");
  if (!proto || !bv || !v.is_number_integer() || !caps.is_array()) return std::nullopt;
  BridgeReport r{*proto, v.get<int64_t>(), *bv, {}};
  for (auto& c : caps) {
    if (!c.is_string()) return std::nullopt;
    r.capabilities.push_back(c.get<std::string>());
  }
  return r;
}

void sub_agent_notice(std::string_view rest, std::vector<PiInbound>& out) {
  Json j = tw::json::parse_limited<Json>(rest, false);
  if (j.is_discarded()) {
    out.push_back(error_note("Pi 子智能体事件解析失败：" + std::string(rest)));
    return;
  }
  std::string type = text(j, "type").value_or("");
  static const std::pair<const char*, const char*> kStatus[] = {{"subagents:created", "created"},
                                                                {"subagents:started", "started"},
                                                                {"subagents:completed", "completed"},
                                                                {"subagents:failed", "failed"},
                                                                {"subagents:steered", "steered"}};
  const char* status = nullptr;
  for (auto& [t, s] : kStatus)
    if (type == t) status = s;
  if (!status) {
    out.push_back(note("未知 Pi 子智能体事件：" + type));
    return;
  }
  const Json& data = field(j, "data");
  auto id = text(data, "id");
  if (!id || id->empty()) return;
  ev::PiSubAgentLifecycle e;
  e.tool_use_id = text(data, "toolCallId");
  e.agent_id = *id;
  e.agent_type = text(data, "type");
  e.description = text(data, "description");
  e.status = status;
  e.result = text(data, "result");
  e.duration_ms = count(data, "durationMs");
  e.tokens = count(data, "tokens");
  e.tool_uses = count(data, "toolUses");
  e.error = text(data, "error");
  out.push_back(in::Display{std::move(e)});
}

void ui_request(const Json& line, std::vector<PiInbound>& out) {
  std::string id = pi_request_id(line).value_or("");
  std::string method = text(line, "method").value_or("");
  if (method == "notify") {
    auto msg = text(line, "message");
    if (!msg || msg->empty()) return;
    if (starts_with(*msg, kHandshakePrefix)) {
      if (auto r = parse_report(std::string_view(*msg).substr(kHandshakePrefix.size())))
        out.push_back(in::BridgeHandshake{std::move(*r)});
      return;
    }
    if (starts_with(*msg, kSubAgentPrefix)) {
      sub_agent_notice(std::string_view(*msg).substr(kSubAgentPrefix.size()), out);
      return;
    }
    auto type = text(line, "notifyType");
    if (type == "info" && is_pi_backfill_notice(*msg)) return;
    out.push_back(in::Display{ev::SystemNote{*msg, type == "error" ? std::optional<std::string>("error") : std::nullopt}});
    return;
  }
  auto title = text(line, "title");
  if (method == "confirm" && title == kPermissionTitle) {
    Json payload = Json::object();
    if (auto m = text(line, "message")) {
      payload = tw::json::parse_limited<Json>(*m, false);
      if (payload.is_discarded()) payload = Json::object();
    }
    bool has_input = payload.is_object() && payload.contains("input");
    // The bridge names the call it asks about: its card, and the call the session keeps.
    ev::PermissionRequest e{id, text(payload, "toolName").value_or("Pi tool"),
                            has_input ? payload["input"] : Json::object(),
                            text(payload, "toolCallId")};
    out.push_back(in::UiPrompt{id, std::move(e), false});
    return;
  }
  if (method == "editor" && title == kQuestionTitle) {
    if (auto prefill = text(line, "prefill")) {
      Json payload = tw::json::parse_limited<Json>(*prefill, false);
      if (!payload.is_discarded()) {
        if (auto qs = parse_pi_ask_payload(payload)) {
          out.push_back(in::UiPrompt{id, ev::AskUserQuestion{id, std::move(*qs)}, true});
          return;
        }
      }
    }
  }
  if (method == "confirm" || method == "editor" || method == "select" || method == "input") {
    if (!id.empty()) out.push_back(in::UiUnsupported{id, method});
  }
}

bool is_question_tool(const Json& line) {
  auto name = text(line, "toolName");
  return name == "ask_user_question" || name == "tarnwhel_ask_user_question";
}

}  // namespace

std::vector<std::string> pi_text_blocks(const Json& blocks) {
  std::vector<std::string> out;
  if (!blocks.is_array()) return out;
  for (auto& b : blocks) {
    if (auto t = text(b, "text"))
      out.push_back(*t);
    else if (auto th = text(b, "thinking"))
      out.push_back(*th);
  }
  return out;
}

std::string pi_content_text(const Json* value) {
  if (!value) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_array()) {
    std::string out;
    bool first = true;
    for (auto& t : pi_text_blocks(*value)) {
      if (!first) out.push_back('\n');
      out += t;
      first = false;
    }
    return out;
  }
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> pi_request_id(const Json& line) {
  const Json& id = field(line, "id");
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return id.dump();
  if (id.is_number()) return id.dump();
  return std::nullopt;
}

bool is_pi_backfill_notice(std::string_view m) {
  auto strip = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
      s.remove_prefix(1);
    return s;
  };
  m = strip(m);
  if (starts_with(m, "\xF0\x9F\xA7\xA0")) m = strip(m.substr(4));
  return m.size() >= 26 && starts_with(m, "Session backfill complete:");
}

std::optional<Json> map_pi_ask_question(const Json& q) {
  if (!q.is_object()) return std::nullopt;
  for (const char* k : {"id", "header", "question"}) {
    auto t = text(q, k);
    if (!t || t->empty()) return std::nullopt;
  }
  const Json& opts = field(q, "options");
  if (!opts.is_array() || opts.size() < 2 || opts.size() > 4) return std::nullopt;
  const Json& multiple = field(q, "multiple");
  return Json{{"id", q["id"]},
              {"header", q["header"]},
              {"question", q["question"]},
              {"multiSelect", multiple.is_boolean() ? multiple.get<bool>() : false},
              {"options", opts}};
}

std::optional<Json> parse_pi_ask_payload(const Json& payload) {
  if (text(payload, "protocol") != "tarnwheel.pi.ask") return std::nullopt;
  const Json& v = field(payload, "version");
  if (!v.is_number_integer() || v.get<int64_t>() != 1) return std::nullopt;
  const Json& qs = field(payload, "questions");
  if (!qs.is_array() || qs.empty() || qs.size() > 4) return std::nullopt;
  Json out = Json::array();
  for (auto& q : qs) {
    auto m = map_pi_ask_question(q);
    if (!m) return std::nullopt;
    out.push_back(std::move(*m));
  }
  return out;
}

namespace {

// The tokens of one answered model call, as the pinned Pi reports them on the assistant
// message ("usage": input, output, cacheRead, cacheWrite). A provider that reports no
// usage gives all zeros, which says nothing about how full the context is.
std::optional<session::Usage> message_usage(const Json& message) {
  const Json& u = field(message, "usage");
  if (!u.is_object()) return std::nullopt;
  session::Usage out;
  out.input_tokens = count(u, "input").value_or(0);
  out.output_tokens = count(u, "output").value_or(0);
  out.cache_read_input_tokens = count(u, "cacheRead").value_or(0);
  out.cache_creation_input_tokens = count(u, "cacheWrite").value_or(0);
  if (out.input_tokens + out.output_tokens + out.cache_read_input_tokens + out.cache_creation_input_tokens == 0)
    return std::nullopt;
  return out;
}

}  // namespace

std::vector<PiInbound> map_pi_event(const Json& line) {
  std::vector<PiInbound> out;
  auto type = text(line, "type");
  if (!type) return out;
  const std::string& t = *type;
  if (t == "response") {
    auto id = pi_request_id(line);
    const Json& success = field(line, "success");
    const bool ok = success.is_boolean() && success.get<bool>();
    // Pi answers a command it does not know with a failure that carries no id, only the
    // command's type; the reader hands it to the request of that type.
    auto command = text(line, "command");
    if (!id && (ok || !command)) return out;
    in::Response r{id.value_or(""), ok, Json(), ""};
    if (!id) r.command = *command;
    if (r.success)
      r.data = field(line, "data");
    else
      r.error = text(line, "error").value_or("Pi RPC command failed");
    out.push_back(std::move(r));
  } else if (t == "agent_settled" || t == "agent_end") {
    // The pinned Pi (0.73.1) ends a run with "agent_end" and has no "agent_settled"; a Pi
    // that sends both settles on the first, and the second finds no turn in flight.
    out.push_back(in::Settled{});
  } else if (t == "message_update") {
    const Json& e = field(line, "assistantMessageEvent");
    std::string delta = text(e, "delta").value_or("");
    auto et = text(e, "type");
    if (et == "text_delta" && !delta.empty()) {
      out.push_back(in::Display{ev::AssistantText{delta, std::nullopt}});
    } else if (et == "thinking_delta" && !delta.empty()) {
      out.push_back(in::Display{ev::Thinking{delta, std::nullopt}});
    } else if (et == "error") {
      auto msg = text(e, "error");
      if (!msg) msg = text(e, "reason");
      out.push_back(error_note(msg.value_or("Pi assistant error")));
      out.push_back(in::TurnFailed{});
    }
  } else if (t == "message_end") {
    // The pinned Pi reports a failed model call only here, and then sends "agent_end"
    // whether or not it is about to retry.
    const Json& m = field(line, "message");
    if (text(m, "role") == "assistant" && text(m, "stopReason") == "error") {
      auto msg = text(m, "errorMessage");
      out.push_back(in::ModelFailed{msg && !msg->empty() ? *msg : "Pi 模型调用失败"});
    } else if (text(m, "role") == "assistant") {
      if (auto usage = message_usage(m)) out.push_back(in::Display{ev::UsageReport{*usage}});
    }
  } else if (t == "auto_retry_start") {
    // One retry of the turn, as the note the chat keeps counting in place. Pi's reason starts
    // with the provider's status ("500 The server had an error…").
    ev::ApiRetry r;
    r.attempt = count(line, "attempt").value_or(0);
    r.max_retries = count(line, "maxAttempts").value_or(0);
    r.retry_delay_ms = count(line, "delayMs").value_or(0);
    std::string msg = text(line, "errorMessage").value_or("");
    r.error_status = leading_status(msg);
    if (!msg.empty()) r.error = msg;
    out.push_back(in::Retrying{std::move(r)});
  } else if (t == "auto_retry_end") {
    const Json& s = field(line, "success");
    if (s.is_boolean() && !s.get<bool>())
      out.push_back(in::GaveUp{text(line, "finalError").value_or("Pi automatic retry failed")});
  } else if (t == "compaction_end") {
    if (text(line, "reason") == "manual") {
      if (auto m = text(line, "errorMessage"))
        out.push_back(error_note(*m));
      else
        out.push_back(note("对话已压缩"));
    }
  } else if (t == "extension_error") {
    out.push_back(error_note("Pi Extension " + text(line, "extensionPath").value_or("unknown extension") + ": " +
                             text(line, "error").value_or("unknown error")));
  } else if (t == "tool_execution_start") {
    auto id = text(line, "toolCallId");
    if (is_question_tool(line) || !id) return out;
    const Json& args = field(line, "args");
    bool has_args = line.is_object() && line.contains("args");
    out.push_back(in::Display{ev::ToolUse{*id, text(line, "toolName").value_or(""),
                                          has_args ? args : Json::object(), std::nullopt}});
  } else if (t == "tool_execution_end") {
    auto id = text(line, "toolCallId");
    if (is_question_tool(line) || !id) return out;
    const Json& result = field(line, "result");
    const Json* content = nullptr;
    if (result.is_object() && result.contains("content")) content = &result["content"];
    const Json& err = field(line, "isError");
    out.push_back(in::Display{ev::ToolResult{*id, pi_content_text(content), err.is_boolean() && err.get<bool>(),
                                             std::nullopt}});
  } else if (t == "extension_ui_request") {
    ui_request(line, out);
  }
  return out;
}

}  // namespace tw::pi
