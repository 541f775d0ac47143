// JSON-RPC 2.0 over a line link, as the Codex app-server and the ACP agents speak it: the
// objects we write, and what an object read from the peer is. Pure functions; each family
// keeps its own rule for which ids it accepts and its own record of a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw::agent_io::jsonrpc {

using Json = nlohmann::json;

// One compact object with its members in byte order at every level, invalid UTF-8 in a
// text replaced, and no line feed: the caller frames it.
std::string request(const Json& id, std::string_view method, const Json& params);
std::string notification(std::string_view method, const Json& params);
std::string result(const Json& id, const Json& result);
std::string error(const Json& id, int64_t code, std::string_view message);

enum class Kind { kRequest, kNotification, kResponse, kOther };

struct Incoming {
  Kind kind = Kind::kOther;
  std::string method;          // requests and notifications
  Json params;                 // requests and notifications; null when absent
  std::optional<Json> result;  // responses: whenever the object has "result", null too
  std::optional<Json> error;   // responses: whenever the object has "error"
};

// What a peer's object is, by the members JSON-RPC gives each shape: a text "method" makes
// a request when the object has an id and a notification when it has none; without one,
// an id makes a response; anything else is none of them. Which ids count is the family's
// rule, so `has_id` says whether the object carries one the family accepts.
Incoming classify(Json object, bool has_id);

}  // namespace tw::agent_io::jsonrpc
