// JSON-RPC 2.0 lines of the app-server link: one compact object per line, members in
// key order. Incoming lines are classified without ever failing; ids are integers that fit
// 64 signed bits.
#include "base/json/limited.h"
#include "drivers/agent_io/jsonrpc.h"
#include "drivers/codex/codex.h"

namespace tw::codex {

namespace {

// Only an integer that fits 64 signed bits is an id; text ids and fractions are not.
std::optional<int64_t> integer_id(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace

std::string codex_request_line(int64_t id, std::string_view method, const Json& params) {
  return agent_io::jsonrpc::request(id, method, params);
}

std::string codex_notification_line(std::string_view method, const Json& params) {
  return agent_io::jsonrpc::notification(method, params);
}

std::string codex_response_line(int64_t id, const Json& result) { return agent_io::jsonrpc::result(id, result); }

std::string codex_error_response_line(int64_t id, const CodexRpcError& error) {
  return agent_io::jsonrpc::error(id, error.code, error.message);
}

CodexRefusal codex_refusal(std::string_view method) {
  // What the model reads as the reason where the answer carries one.
  const std::string why = "TarnWheel 暂不处理该请求(" + std::string(method) + ")";
  CodexRefusal r;
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
    r.result = Json{{"decision", "decline"}};
  } else if (method == "mcpServer/elicitation/request") {
    r.result = Json{{"action", "decline"}};
  } else if (method == "item/tool/requestUserInput") {
    r.result = Json{{"answers", Json::object()}};
  } else if (method == "item/permissions/requestApproval") {
    r.result = Json{{"permissions", Json::object()}};
  } else if (method == "item/tool/call") {
    r.result = Json{{"errorMessage", why}, {"success", false}};
  } else if (method == "execCommandApproval" || method == "applyPatchApproval") {
    r.result = Json{{"decision", Json{{"denied", Json{{"rejection", why}}}}}};
  } else {
    // Token refreshes and attestations have no answer that says no, and a method this
    // program does not know has no shape to guess.
    r.error = CodexRpcError{-32601, why};
  }
  return r;
}

std::string codex_refusal_line(int64_t id, const CodexRefusal& refusal) {
  if (refusal.result) return codex_response_line(id, *refusal.result);
  return codex_error_response_line(id, refusal.error.value_or(CodexRpcError{-32601, "refused"}));
}

std::string codex_refusal_note(std::string_view method) {
  return "Codex 请求「" + std::string(method) + "」：该类审批将在后续版本接入(已暂拒)";
}

namespace {

std::string text_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool offers_persist(const Json& meta, std::string_view scope) {
  auto it = meta.find("persist");
  if (it == meta.end() || !it->is_array()) return false;
  for (const auto& v : *it)
    if (v.is_string() && v.get<std::string>() == scope) return true;
  return false;
}

}  // namespace

std::optional<CodexMcpToolApproval> codex_mcp_tool_approval(std::string_view method, const Json& params) {
  if (method != "mcpServer/elicitation/request" || !params.is_object()) return std::nullopt;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object() || text_member(*meta, "codex_approval_kind") != "mcp_tool_call")
    return std::nullopt;
  CodexMcpToolApproval a;
  a.server = text_member(params, "serverName");
  a.tool = text_member(*meta, "tool_name");
  // A card that cannot say what it allows is not put to the user.
  if (a.server.empty() || a.tool.empty()) return std::nullopt;
  a.session_offered = offers_persist(*meta, "session");
  auto args = meta->find("tool_params");
  a.input = Json{{"server", a.server},
                 {"tool", a.tool},
                 {"title", text_member(*meta, "tool_title")},
                 {"message", text_member(params, "message")},
                 {"arguments", args != meta->end() && args->is_object() ? *args : Json::object()},
                 {"session_allowed", a.session_offered}};
  return a;
}

Json codex_mcp_tool_answer(std::string_view behavior, bool session_offered) {
  if (behavior == "allow_always" && session_offered) {
    return Json{{"_meta", Json{{"persist", "session"}}}, {"action", "accept"}};
  }
  if (behavior == "allow" || behavior == "allow_always") return Json{{"action", "accept"}};
  return Json{{"action", "decline"}};
}

CodexRpcMessage parse_codex_message(std::string_view line) {
  Json v = tw::json::parse_limited<Json>(line, false);
  if (v.is_discarded() || !v.is_object()) return rpc::Other{std::string(line)};
  std::optional<int64_t> id;
  if (auto it = v.find("id"); it != v.end()) id = integer_id(*it);
  auto in = agent_io::jsonrpc::classify(std::move(v), id.has_value());
  switch (in.kind) {
    case agent_io::jsonrpc::Kind::kRequest:
      return rpc::Request{*id, std::move(in.method), std::move(in.params)};
    case agent_io::jsonrpc::Kind::kNotification:
      return rpc::Notification{std::move(in.method), std::move(in.params)};
    case agent_io::jsonrpc::Kind::kOther:
      return rpc::Other{std::string(line)};
    case agent_io::jsonrpc::Kind::kResponse:
      break;
  }
  if (in.error) {
    CodexRpcError e;
    if (in.error->is_object()) {
      if (auto c = in.error->find("code"); c != in.error->end()) e.code = integer_id(*c).value_or(0);
      if (auto m = in.error->find("message"); m != in.error->end() && m->is_string()) e.message = m->get<std::string>();
    }
    return rpc::Response{*id, e};
  }
  return rpc::Response{*id, in.result ? std::move(*in.result) : Json()};
}

}  // namespace tw::codex
