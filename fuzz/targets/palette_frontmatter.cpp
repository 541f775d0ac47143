#include "agent_config/palette/palette.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::palette::split_frontmatter(tw::fuzz::as_text(data, size));
  return 0;
}
