// Codex's palette: the skills Codex lists for a folder.
#pragma once

#include <memory>

#include "agent_config/palette/family.h"

namespace tw::codex {

// Throws AppError when the Codex home cannot be found.
std::shared_ptr<const palette::FamilyPalette> make_palette();

}  // namespace tw::codex
