// kimi: the sub-agent parents of a Kimi Code wire log.
#include "drivers/kimi/kimi.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = tw::session::parse_kimi_wire_text(tw::fuzz::as_text(data, size));
  tw::kimi::kimi_subagent_parents(entries);
  tw::session::kimi_entries_to_history(entries, std::nullopt);
  return 0;
}
