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
#include <vector>

#include "agent_config/skills/skills.h"
#include "store/store.h"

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
  // Codex's home folder, for create_codex_skill; its failure is the answer.
  std::function<std::filesystem::path()> codex_home;
};

// list_skills, set_skill_enabled, create_codex_skill, delete_skill.
void register_skill_commands(dispatch::Dispatcher& d, std::shared_ptr<const SkillSetup> setup);

}  // namespace tw::skills
