#include "drivers/claude/claude.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::claude::parse_workflow_snapshot(tw::fuzz::as_text(data, size));
  return 0;
}
