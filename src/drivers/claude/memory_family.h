// Claude Code's and Qoder's memory files: where their homes are and which file is the
// primary one of a scope.
#pragma once

#include <filesystem>

#include "agent_config/memory/places.h"

namespace tw::claude {

// ~/.claude; Internal "home_dir unavailable" without a home.
std::filesystem::path memory_home();
// ~/.qoder, the same way.
std::filesystem::path qoder_memory_home();
// ~/.claude/CLAUDE.md (the home of the homes' Claude Code entry); <root>/CLAUDE.md, else
// <root>/.claude/CLAUDE.md when that is the one there, else <root>/CLAUDE.md; topics listed
// in that home and made under ~/.claude.
memory::MemoryFamily memory_family();
// AGENTS.md in ~/.qoder and in the workspace, topics listed and made under ~/.qoder.
memory::MemoryFamily qoder_memory_family();

}  // namespace tw::claude
