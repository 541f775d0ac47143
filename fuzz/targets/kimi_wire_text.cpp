#include "base/core/core.h"
#include "drivers/kimi/kimi.h"
#include "fuzz/fuzz.h"

using namespace tw::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  parse_kimi_wire_text(text);
  return 0;
}
