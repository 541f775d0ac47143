// The token counts Kimi Code writes into its main wire log, read back for the last turn
// and for the usage scan.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "session/nested_records.h"

// Named only: the units that read the records include simdjson, and the rest of the room
// reaches this header through kimi.h without compiling it.
namespace simdjson::dom {
class element;
}

namespace tw::kimi {

// The usage of the last "usage.record" line of <session dir>/agents/main/wire.jsonl. The
// file is read backwards in blocks, so a long session costs only its tail.
std::optional<session::Usage> read_last_kimi_usage(const std::filesystem::path& session_dir);
// The same over a wire file's text (lines from the last to the first).
std::optional<session::Usage> last_kimi_usage_in(std::string_view wire_text);
// The token counts of a "usage.record" line's `usage` object (inputOther, output,
// inputCacheRead, inputCacheCreation; a count that is not a whole number >= 0 is 0). The
// last-turn readers above and the usage scan both read records through this one mapping.
session::Usage kimi_record_usage(simdjson::dom::element usage);

}  // namespace tw::kimi
