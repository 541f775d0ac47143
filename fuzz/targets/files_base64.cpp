// files: the base64 text of a file write decoded; what decodes encodes and decodes again
// to the same bytes.
#include "features/files/files.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto bytes = tw::files::base64_decode(tw::fuzz::as_text(data, size), &error);
  if (!bytes) return 0;
  auto again = tw::files::base64_decode(tw::files::base64_encode(*bytes), &error);
  TW_FUZZ_CHECK(again && *again == *bytes, "encoded bytes decode different");
  return 0;
}
