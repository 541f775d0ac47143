// Built-in rows: the fixed slash commands of Claude Code and Qoder, and the family's
// configuration folder name.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "agent_config/palette/entry.h"

namespace tw::palette {

enum class ClaudeFamily { kClaude, kQoder };
std::string_view family_folder(ClaudeFamily f);  // ".claude" or ".qoder"

PaletteEntry builtin_entry(std::string_view name, std::string_view description,
                           std::optional<std::string_view> hint, PaletteKind kind);
// The family's fixed table, in table order (22 rows for Qoder, 20 for Claude Code).
std::vector<PaletteEntry> builtin_slash_commands(ClaudeFamily f);

}  // namespace tw::palette
