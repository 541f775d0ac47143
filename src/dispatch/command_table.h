// The command table: every command name the front end may call, whether its body runs
// on the main strand or as a coroutine, and whether it keeps an in-flight entry.
#pragma once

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

// Exact, case-sensitive match; names outside 8..31 bytes are unknown without comparing.
const CommandInfo* find_command(std::string_view name);

}  // namespace tw::dispatch
