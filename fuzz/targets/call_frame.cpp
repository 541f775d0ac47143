// shell::read_call_frame: the first byte picks text or binary framing.
#include "fuzz/fuzz.h"
#include "shell/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  tw::shell::read_call_frame(tw::fuzz::as_text(data + 1, size - 1), (data[0] & 1) != 0);
  return 0;
}
