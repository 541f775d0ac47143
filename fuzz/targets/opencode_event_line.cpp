// opencode: event-stream lines, and each event mapped to display events.
#include <nlohmann/json.hpp>

#include "drivers/opencode/opencode.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::opencode::PartTypes part_types;
  for (auto line : tw::fuzz::lines(tw::fuzz::as_text(data, size))) {
    auto event = tw::opencode::opencode_data_line(line);
    if (!event) continue;
    tw::opencode::map_opencode_event(*event, part_types);
    tw::opencode::opencode_task_child_session(*event);
    tw::opencode::opencode_event_session_id(*event);
  }
  return 0;
}
