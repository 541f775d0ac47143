// kimi: a plugin's manifest text read and validated (refusals are errors, never a crash).
#include <exception>

#include "drivers/kimi/plugins/plugins.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto m = tw::kimi::parse_kimi_plugin_manifest(tw::fuzz::as_text(data, size));
    tw::kimi::validate_kimi_plugin_manifest(m);
  } catch (const std::exception&) {
  }
  return 0;
}
