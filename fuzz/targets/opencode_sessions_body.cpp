#include "base/core/core.h"
#include "features/import_sessions/import_sessions.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  tw::import_sessions::opencode_sessions_from_body(text, {});
  tw::import_sessions::opencode_sessions_from_body(text, {"fix", "登录"});
  return 0;
}
