// JSON-RPC 2.0 lines of the app-server link: one compact object per line, members in
// key order. Incoming lines are classified without ever failing.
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

std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string codex_request_line(int64_t id, std::string_view method, const Json& params) {
  return compact(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}});
}

std::string codex_notification_line(std::string_view method, const Json& params) {
  return compact(Json{{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}});
}

std::string codex_response_line(int64_t id, const Json& result) {
  return compact(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}});
}

CodexRpcMessage parse_codex_message(std::string_view line) {
  Json v = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return rpc::Other{std::string(line)};
  std::optional<int64_t> id;
  if (auto it = v.find("id"); it != v.end()) id = integer_id(*it);
  auto method = v.find("method");
  if (method != v.end() && method->is_string()) {
    Json params = v.contains("params") ? v["params"] : Json();
    if (id) return rpc::Request{*id, method->get<std::string>(), std::move(params)};
    return rpc::Notification{method->get<std::string>(), std::move(params)};
  }
  if (!id) return rpc::Other{std::string(line)};
  if (auto err = v.find("error"); err != v.end()) {
    CodexRpcError e;
    if (err->is_object()) {
      if (auto c = err->find("code"); c != err->end()) e.code = integer_id(*c).value_or(0);
      if (auto m = err->find("message"); m != err->end() && m->is_string()) e.message = m->get<std::string>();
    }
    return rpc::Response{*id, e};
  }
  return rpc::Response{*id, v.contains("result") ? v["result"] : Json()};
}

}  // namespace tw::codex
