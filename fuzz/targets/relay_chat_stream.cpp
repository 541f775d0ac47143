// codex relay: a provider's streamed Chat Completions chunks (one "data:" payload a line)
// turned into Responses stream events, then the stream finished; every event is a complete
// server-sent event block.
#include <nlohmann/json.hpp>

#include "drivers/codex/relay/convert/convert.h"
#include "fuzz/fuzz.h"

namespace relay = tw::codex::relay;

namespace {
void check_blocks(const std::vector<std::string>& events) {
  for (const auto& e : events) {
    TW_FUZZ_CHECK(e.size() >= 2 && e.compare(e.size() - 2, 2, "\n\n") == 0, "an event block is not closed");
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = nlohmann::json{{"model", "m"}, {"stream", true}};
  auto state = relay::new_chat_stream_state("resp_fuzz", request, relay::RelayToolMap{});
  for (auto line : tw::fuzz::lines(tw::fuzz::as_text(data, size)))
    check_blocks(relay::chat_chunk_to_responses_events(state, line));
  check_blocks(relay::finish_responses_stream(state));
  return 0;
}
