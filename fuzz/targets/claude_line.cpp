// claude::claude_line_to_events on every line of a stream-json output.
#include "drivers/claude/claude.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (auto line : tw::fuzz::lines(tw::fuzz::as_text(data, size))) tw::claude::claude_line_to_events(line);
  return 0;
}
