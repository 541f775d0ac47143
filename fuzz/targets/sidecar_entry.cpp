#include "base/core/core.h"
#include "fuzz/fuzz.h"
#include "session/sidecar.h"

using namespace tw::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  for (auto line : tw::fuzz::lines(text)) parse_sidecar_entry(line);
  return 0;
}
