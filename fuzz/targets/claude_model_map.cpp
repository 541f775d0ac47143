#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/json.h"
#include "fuzz/fuzz.h"
#include "store/providers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto node = tw::json::parse(tw::fuzz::as_text(data, size));
    tw::store::claude_model_map_from_node(node);
  } catch (const tw::json::Error&) {
  }
  return 0;
}
