// Codex's memory files: AGENTS.override.md before AGENTS.md, in its home and the workspace.
#pragma once

#include <filesystem>

#include "agent_config/memory/places.h"

namespace tw::codex {

// AGENTS.override.md in `dir` when that is a file, else AGENTS.md.
std::filesystem::path agents_file(const std::filesystem::path& dir);
// agents_file of the homes' Codex entry and of the workspace.
memory::MemoryFamily memory_family();

}  // namespace tw::codex
