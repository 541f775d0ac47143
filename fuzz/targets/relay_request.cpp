// codex relay: a Responses request body as Codex posts it, read and turned into the Chat
// Completions request the provider gets; what is written is one JSON object.
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "drivers/codex/relay/convert/convert.h"
#include "fuzz/fuzz.h"

namespace relay = tw::codex::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = nlohmann::json::parse(tw::fuzz::as_text(data, size), nullptr, false);
  if (body.is_discarded()) return 0;
  relay::ResponsesRequest req;
  try {
    req = relay::read_responses_request(body);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  auto chat = relay::responses_to_chat_request(req);
  auto text = relay::write_chat_request(chat);
  auto back = nlohmann::json::parse(text, nullptr, false);
  TW_FUZZ_CHECK(back.is_object(), "the chat request written is not a JSON object");
  relay::build_relay_chat_request(req);
  relay::request_echo_subset(body);
  return 0;
}
