#include "drivers/agent_io/jsonrpc.h"

namespace tw::agent_io::jsonrpc {

namespace {

std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string request(const Json& id, std::string_view method, const Json& params) {
  return compact(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

std::string notification(std::string_view method, const Json& params) {
  return compact(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

std::string result(const Json& id, const Json& result) {
  return compact(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}});
}

std::string error(const Json& id, int64_t code, std::string_view message) {
  return compact(Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

Incoming classify(Json object, bool has_id) {
  Incoming in;
  if (!object.is_object()) return in;
  auto method = object.find("method");
  if (method != object.end() && method->is_string()) {
    in.kind = has_id ? Kind::kRequest : Kind::kNotification;
    in.method = method->get<std::string>();
    if (auto p = object.find("params"); p != object.end()) in.params = std::move(*p);
    return in;
  }
  if (!has_id) return in;
  in.kind = Kind::kResponse;
  if (auto r = object.find("result"); r != object.end()) in.result = std::move(*r);
  if (auto e = object.find("error"); e != object.end()) in.error = std::move(*e);
  return in;
}

}  // namespace tw::agent_io::jsonrpc
