#include "drivers/codex/palette_family.h"

#include "agent_config/palette/palette.h"
#include "drivers/codex/skills.h"

namespace tw::codex {

namespace {

class Palette final : public palette::FamilyPalette {
 public:
  std::vector<palette::PaletteEntry> commands(const palette::PaletteQuery& q) const override {
    std::vector<palette::PaletteEntry> out;
    for (const auto& skill : list_codex_skills(q.root)) {
      palette::SkillScope scope = skill.scope == SkillEntryScope::kProject  ? palette::SkillScope::kWorkspace
                                  : skill.scope == SkillEntryScope::kPlugin ? palette::SkillScope::kPlugin
                                                                            : palette::SkillScope::kUser;
      out.push_back(palette::skill_record_entry(
          {skill.name, skill.description, skill.origin_path, skill.plugin, scope, skill.enabled}));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<const palette::FamilyPalette> make_palette() { return std::make_shared<Palette>(); }

}  // namespace tw::codex
