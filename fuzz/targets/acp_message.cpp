// acp: one line of an ACP agent's stdout, classified; a request or notification written
// back with our own writers reads back as the same message.
#include <nlohmann/json.hpp>
#include <variant>

#include "drivers/acp/acp.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = tw::acp::parse_acp_message(tw::fuzz::as_text(data, size));
  if (!msg) return 0;
  namespace m = tw::acp::msg;
  if (auto* req = std::get_if<m::Request>(&*msg)) {
    auto again =
        tw::acp::parse_acp_message(tw::acp::acp_request_line(req->id, req->method, *req->params));
    TW_FUZZ_CHECK(again && std::holds_alternative<m::Request>(*again), "a written request is no request");
    const auto& r = std::get<m::Request>(*again);
    TW_FUZZ_CHECK(r.id == req->id && r.method == req->method, "a written request changed");
  } else if (auto* note = std::get_if<m::Notification>(&*msg)) {
    auto again =
        tw::acp::parse_acp_message(tw::acp::acp_notification_line(note->method, *note->params));
    TW_FUZZ_CHECK(again && std::holds_alternative<m::Notification>(*again), "a written notification is no notification");
    TW_FUZZ_CHECK(std::get<m::Notification>(*again).method == note->method, "a written notification changed");
  }
  return 0;
}
