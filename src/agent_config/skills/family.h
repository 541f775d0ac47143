// The skill commands' view of one agent family, filled by the app where every family's
// rules are visible; the commands read the arguments, resolve the workspace and run the
// family's operation on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/skills/skills.h"
#include "store/enums.h"

namespace tw::dispatch {
class Dispatcher;
}

namespace tw::skills {

using Root = std::optional<std::filesystem::path>;

struct SkillFamily {
  std::function<std::vector<SkillEntry>(const Root&)> list;
  // Set: set_skill_enabled answers Invalid with this text before anything is touched.
  std::optional<std::string> toggle_refused;
  // Whether the switch needs the workspace's root (looked up only then).
  bool toggle_uses_root = true;
  std::function<void(const Root&, const std::string& name, SkillScope, bool enabled)> set_enabled;
  // Set for the family whose skill folders may be deleted: its home, whose `skills`
  // folder holds them.
  std::function<std::filesystem::path()> delete_root;
};

struct SkillSetup {
  std::map<store::CliKind, SkillFamily> families;
  // The new skill of the family that makes them from a template (its folder); its
  // failure is the answer.
  std::function<std::string(std::string_view name, std::string_view description)> create_skill;
};

// list_skills, set_skill_enabled, create_codex_skill, delete_skill.
void register_skill_commands(dispatch::Dispatcher& d, std::shared_ptr<const SkillSetup> setup);

}  // namespace tw::skills
