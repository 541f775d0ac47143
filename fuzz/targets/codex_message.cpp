// codex: one JSON-RPC line of the app-server, classified.
#include "drivers/codex/launch.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (auto line : tw::fuzz::lines(tw::fuzz::as_text(data, size))) tw::codex::parse_codex_message(line);
  return 0;
}
