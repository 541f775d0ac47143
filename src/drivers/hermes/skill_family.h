// Hermes' skills as its skills page lists them.
#pragma once

#include <filesystem>
#include <vector>

#include "agent_config/skills/skills.h"

namespace tw::hermes {

// Hermes: the flat skill folders under <hermes home>/skills, every one a user skill.
std::vector<skills::SkillEntry> list_skills(const std::filesystem::path& hermes_home);

}  // namespace tw::hermes
