// Kimi Code's palette for a project folder.
#pragma once

#include <memory>

#include "agent_config/palette/family.h"

namespace tw::kimi {

std::shared_ptr<const palette::FamilyPalette> make_palette();

}  // namespace tw::kimi
