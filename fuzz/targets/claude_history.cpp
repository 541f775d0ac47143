#include "base/core/core.h"
#include "drivers/claude/claude.h"
#include "fuzz/fuzz.h"
#include "session/text_rules.h"

using namespace tw::session;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  CommandNames known{"review", "compact"};
  auto [transcript, sidecar] = tw::fuzz::cut(text, "\n\x01\n");
  parse_claude_history(transcript, known, sidecar.empty() ? std::nullopt : std::optional(sidecar), std::nullopt);
  return 0;
}
