// usage: the day key of a log timestamp and a Claude Code transcript line's token usage.
#include "drivers/claude/usage_records.h"
#include "drivers/driver/usage_records.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  for (auto line : tw::fuzz::lines(text)) {
    tw::claude::claude_message_usage(line);
    tw::usage::usage_day_key(line, tw::usage::machine_zone());
  }
  return 0;
}
