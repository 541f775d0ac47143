#include "base/core/core.h"
#include "drivers/claude/claude.h"
#include "fuzz/fuzz.h"

using namespace tw::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  parse_subagent_transcript(text, "toolu_parent");
  return 0;
}
