#include "base/core/core.h"
#include "fuzz/fuzz.h"
#include "git/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::git::parse_checkpoint_ref_lines(tw::fuzz::as_text(data, size));
  return 0;
}
