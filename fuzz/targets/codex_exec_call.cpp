#include "base/core/core.h"
#include "drivers/codex/codex.h"
#include "fuzz/fuzz.h"

using namespace tw::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  normalize_codex_exec_call(text);
  return 0;
}
