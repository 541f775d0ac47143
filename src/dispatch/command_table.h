// The command table: every command name the front end may call, whether its body runs
// on the main strand or as a coroutine, and whether it keeps an in-flight entry.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tw::dispatch {

enum class Mode { kSync, kAsync };

struct CommandInfo {
  std::string_view name;
  Mode mode;
  bool registers;  // keeps an in-flight entry while its body runs
  int subsystem;   // owner of the body (1 = app shell, 2 = store, ...)
};

inline constexpr size_t kCommandCount = 315;
extern const std::array<CommandInfo, kCommandCount> kCommandTable;

// Exact, case-sensitive match; names outside 8..31 bytes are unknown without comparing.
const CommandInfo* find_command(std::string_view name);

}  // namespace tw::dispatch
