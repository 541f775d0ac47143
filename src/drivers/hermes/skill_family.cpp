#include "drivers/hermes/skill_family.h"

#include "agent_config/palette/palette.h"

namespace tw::hermes {

namespace fs = std::filesystem;

std::vector<skills::SkillEntry> list_skills(const fs::path& hermes_home) {
  std::vector<skills::SkillEntry> out;
  skills::append_scanned_skills(out, palette::scan_skill_dirs(hermes_home / "skills", std::nullopt, skills::SkillScope::kUser, false),
         skills::SkillScope::kUser);
  return out;
}

}  // namespace tw::hermes
