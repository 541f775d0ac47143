// ACP framing: the JSON-RPC 2.0 lines, one object per line, that go to and come from an
// agent. Included through acp.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/core/json_box.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/enums.h"

namespace tw::acp {

using Json = nlohmann::json;
using session::DisplayEvent;

// A line longer than this is dropped whole by the reader.
inline constexpr size_t kMaxLineBytes = 16u << 20;

namespace msg {
struct Request {
  uint64_t id = 0;
  std::string method;
  json::Box params;
};
struct Response {
  uint64_t id = 0;
  std::optional<json::Box> result;   // present whenever the line has "result", null too
  std::optional<std::string> error;  // "message" of "error", else "unknown"
};
struct Notification {
  std::string method;
  json::Box params;
};
}  // namespace msg
using AcpMessage = std::variant<msg::Request, msg::Response, msg::Notification>;

// None for anything that is not a message. Invalid UTF-8 is replaced before parsing, so a
// damaged text member does not cost the whole line.
std::optional<AcpMessage> parse_acp_message(std::string_view line);
// Compact JSON, members in byte order at every level, one "\n".
std::string acp_request_line(uint64_t id, std::string_view method, const Json& params);
std::string acp_response_line(uint64_t id, const Json& result);
std::string acp_error_response_line(uint64_t id, int64_t code, std::string_view message);
std::string acp_notification_line(std::string_view method, const Json& params);

}  // namespace tw::acp
