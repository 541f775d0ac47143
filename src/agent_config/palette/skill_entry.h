// The palette entry of a skill found in a folder, in the palette's JSON form.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <nlohmann/json_fwd.hpp>

namespace tw::helpers {

enum class SkillScope { kUser, kWorkspace, kPlugin };
std::string_view skill_scope_wire(SkillScope s);

struct DshSkill {
  std::string name;
  std::string description;
  std::filesystem::path path;
  SkillScope scope = SkillScope::kUser;
};
// The palette entry of a skill, in the palette's JSON form.
nlohmann::json build_skill_palette_entry(const DshSkill& skill);

}  // namespace tw::helpers
