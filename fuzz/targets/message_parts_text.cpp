#include "base/core/core.h"
#include "fuzz/fuzz.h"
#include "session/segments.h"

using namespace tw::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  try {
    deserialize_message_parts_text(text);
  } catch (const ReadError&) {
  }
  return 0;
}
