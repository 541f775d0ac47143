// codex relay: a provider's streamed Chat Completions chunks (one "data:" payload a line)
// turned into Responses stream events, then the stream finished; every event is a complete
// server-sent event block, and the answer stream's writer writes the same bytes as the
// tree conversion for every chunk.
#include <nlohmann/json.hpp>

#include "drivers/codex/relay/convert/convert.h"
#include "drivers/codex/relay/convert/stream_writer.h"
#include "fuzz/fuzz.h"

namespace relay = tw::codex::relay;

namespace {
std::string check_blocks(const std::vector<std::string>& events) {
  std::string all;
  for (const auto& e : events) {
    TW_FUZZ_CHECK(e.size() >= 2 && e.compare(e.size() - 2, 2, "\n\n") == 0, "an event block is not closed");
    all += e;
  }
  return all;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = nlohmann::json{{"model", "m"}, {"stream", true}};
  auto state = relay::new_chat_stream_state("resp_fuzz", request, relay::RelayToolMap{});
  relay::ChatStreamWriter writer(relay::new_chat_stream_state("resp_fuzz", request, relay::RelayToolMap{}));
  std::string out;
  for (auto line : tw::fuzz::lines(tw::fuzz::as_text(data, size))) {
    std::string tree = check_blocks(relay::chat_chunk_to_responses_events(state, line));
    out.clear();
    writer.chunk(line, out);
    TW_FUZZ_CHECK(out == tree, "the writer and the tree disagree on a chunk");
  }
  std::string tree = check_blocks(relay::finish_responses_stream(state));
  out.clear();
  writer.finish(out);
  TW_FUZZ_CHECK(out == tree, "the writer and the tree disagree on the end");
  return 0;
}
