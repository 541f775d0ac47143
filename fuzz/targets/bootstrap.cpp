// bootstrap::parse_bootstrap on a whole bootstrap file.
#include "platform/bootstrap.h"
#include "base/core/core.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    tw::bootstrap::parse_bootstrap(tw::fuzz::as_text(data, size));
  } catch (const tw::bootstrap::BootstrapParseError&) {
  }
  return 0;
}
