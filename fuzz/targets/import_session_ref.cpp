#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/json.h"
#include "features/import_sessions/import_sessions.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = nlohmann::json::parse(tw::fuzz::as_text(data, size), nullptr, false);
  if (v.is_discarded()) return 0;
  try {
    tw::import_sessions::read_import_session_ref(v);
  } catch (const tw::json::Error&) {
  }
  return 0;
}
