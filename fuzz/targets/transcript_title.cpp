#include "drivers/claude/claude.h"
#include "features/import_sessions/import_sessions.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  tw::import_sessions::clean_title(tw::claude::transcript_title(text));
  tw::import_sessions::clean_title(text);
  return 0;
}
