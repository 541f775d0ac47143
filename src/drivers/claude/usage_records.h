// The usage records of Claude Code's transcripts: <root>/<project>/<session>.jsonl, and the
// sub-agent transcripts in <root>/<project>/<folder>/subagents/*.jsonl.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drivers/driver/usage_records.h"

namespace tw::claude {

// Claude Code transcripts below ~/.claude/projects (sub-agent transcripts included).
usage::FamilyUsage scan_claude_usage(const std::filesystem::path& projects_root, const date::time_zone* zone = nullptr);

struct ClaudeMessageUsage {
  std::string model;
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_read = 0;
  uint64_t cache_creation = 0;
};
// One transcript line (JSON text); counts that are not non-negative integers are 0.
// None when the text is not JSON.
std::optional<ClaudeMessageUsage> claude_message_usage(std::string_view line);

}  // namespace tw::claude
