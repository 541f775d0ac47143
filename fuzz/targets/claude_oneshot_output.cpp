#include "base/core/core.h"
#include "drivers/claude/claude.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    tw::claude::parse_oneshot_output(tw::fuzz::as_text(data, size));
  } catch (const tw::AppError&) {
  }
  return 0;
}
