#include "agent_config/palette/skill_entry.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"

namespace tw::helpers {

std::string_view skill_scope_wire(SkillScope s) {
  switch (s) {
    case SkillScope::kUser: return "user";
    case SkillScope::kWorkspace: return "workspace";
    case SkillScope::kPlugin: return "plugin";
  }
  return "user";
}

nlohmann::json build_skill_palette_entry(const DshSkill& skill) {
  return nlohmann::json{{"id", "skill:" + skill.name},
                        {"name", skill.name},
                        {"description", skill.description},
                        {"source", "skill"},
                        {"originPath", lossy_utf8(skill.path.string())},
                        {"plugin", nullptr},
                        {"argHint", nullptr},
                        {"kind", nullptr},
                        {"skillScope", skill_scope_wire(skill.scope)}};
}

}  // namespace tw::helpers
