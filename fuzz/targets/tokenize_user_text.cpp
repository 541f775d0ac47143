#include "base/core/core.h"
#include "fuzz/fuzz.h"
#include "session/text_rules.h"

using namespace tw::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  CommandNames known{"review", "compact", "init"};
  tokenize_user_text(text, known);
  return 0;
}
