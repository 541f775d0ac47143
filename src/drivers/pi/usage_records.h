// The usage records of Pi's session files: <root>/<project folder>/<session>.jsonl, one
// entry per line; the "message" entries carry the role, model and token counts.
#pragma once

#include <filesystem>

#include "drivers/driver/usage_records.h"

namespace tw::pi {

usage::FamilyUsage scan_pi_usage(const std::filesystem::path& sessions_root, const date::time_zone* zone = nullptr);

}  // namespace tw::pi
