#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "drivers/opencode/opencode.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    tw::opencode::read_opencode_message_reply(tw::fuzz::as_text(data, size));
  } catch (const tw::json::Error&) {
  }
  return 0;
}
