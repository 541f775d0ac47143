// The command table: every command name the front end may call, whether its body runs
// on the main strand or as a coroutine, and whether it keeps an in-flight entry.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tw::dispatch {

enum class Mode { kSync, kAsync };

struct CommandInfo {
  std::string_view name;
  Mode mode;
  bool registers;  // keeps an in-flight entry while its body runs
};

// The rows live in command_table.cpp, so a new command rebuilds that file and the
// dispatcher only; their number is the table's own length.
extern const std::span<const CommandInfo> kCommandTable;

// The lengths a command name may have; the lookup keeps one bucket for each.
inline constexpr size_t kMinCommandName = 8;
inline constexpr size_t kMaxCommandName = 31;

// The lookup takes each length's rows as one run and compares only a name's length of
// bytes, so a row out of place would answer for another command: the rows must be sorted
// by length, then name, each name once and within the lengths above. Checked where the
// table is built, at compile time.
constexpr bool rows_in_lookup_order(std::span<const CommandInfo> rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto n = rows[i].name.size();
    if (n < kMinCommandName || n > kMaxCommandName) return false;
    if (i == 0) continue;
    const auto& prev = rows[i - 1].name;
    if (prev.size() > n || (prev.size() == n && !(prev < rows[i].name))) return false;
  }
  return true;
}

// Exact, case-sensitive match; names outside the lengths above are unknown without comparing.
const CommandInfo* find_command(std::string_view name);

}  // namespace tw::dispatch
