// The usage records of Kimi Code's wire logs: <root>/<project>/<session>/agents/<agent>/
// wire.jsonl. The agent folder "main" is the session's own agent; the others are its
// sub-agents.
#pragma once

#include <filesystem>

#include "drivers/driver/usage_records.h"

namespace tw::kimi {

usage::FamilyUsage scan_kimi_usage(const std::filesystem::path& sessions_root, const date::time_zone* zone = nullptr);

}  // namespace tw::kimi
