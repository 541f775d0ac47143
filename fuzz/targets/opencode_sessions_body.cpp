#include "base/core/core.h"
#include "drivers/opencode/opencode.h"
#include "features/import_sessions/import_sessions.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  using tw::import_sessions::importable_sessions;
  importable_sessions(tw::store::CliKind::kOpencode, tw::opencode::outside_sessions_from_body(text), {});
  importable_sessions(tw::store::CliKind::kOpencode, tw::opencode::outside_sessions_from_body(text), {"fix", "登录"});
  return 0;
}
