// Compiled by a build test, never linked: with TW_PROBE_OUT_OF_ORDER a table's row
// stands after longer names, which must fail the build as the real table's check would.
#include <array>

#include "dispatch/command_table.h"

namespace tw::dispatch {

constexpr auto kProbeRows = std::to_array<CommandInfo>({
    {"dep_list", Mode::kAsync, false},
#ifndef TW_PROBE_OUT_OF_ORDER
    {"answer_que", Mode::kSync, true},
#endif
    {"answer_question", Mode::kAsync, false},
#ifdef TW_PROBE_OUT_OF_ORDER
    {"answer_que", Mode::kSync, true},
#endif
});
static_assert(rows_in_lookup_order(kProbeRows), "command table rows out of lookup order: sort by length, then name");

}  // namespace tw::dispatch
