// bridge: one relay message read as a frame; a frame that reads is written back and reads
// as the same frame.
#include "features/bridge/bridge.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = tw::bridge::read_frame(tw::fuzz::as_text(data, size));
  if (!f) return 0;
  auto again = tw::bridge::read_frame(tw::bridge::write_frame(*f));
  TW_FUZZ_CHECK(again && *again == *f, "a written frame does not read back as itself");
  return 0;
}
