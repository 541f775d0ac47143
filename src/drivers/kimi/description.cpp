#include "drivers/kimi/description.h"

#include "drivers/kimi/agent.h"
#include "drivers/kimi/agent_family.h"
#include "drivers/kimi/cli.h"
#include "drivers/kimi/hooks.h"
#include "drivers/kimi/kimi.h"
#include "drivers/kimi/login.h"
#include "drivers/kimi/mcp.h"
#include "drivers/kimi/palette_family.h"
#include "drivers/kimi/skills_palette.h"
#include "drivers/kimi/task_settings.h"
#include "drivers/launch/cli_path.h"

namespace tw::kimi {

namespace {

skills::SkillFamily skill_family() {
  skills::SkillFamily kimi;
  kimi.list = [](const skills::Root& root) {
    std::vector<skills::SkillEntry> out;
    for (auto& s : list_kimi_skills(root)) {
      out.push_back(
          {s.id, s.name, s.description, s.scope, s.plugin, std::nullopt, s.origin_path, s.enabled});
    }
    return out;
  };
  kimi.toggle_refused = "Kimi 技能不支持单独启停(kimi 无逐技能开关)";
  return kimi;
}

}  // namespace

driver::FamilyDescription description() {
  driver::FamilyDescription d;
  d.kind = store::CliKind::kKimi;
  d.cli = kKimiCli;
  d.dependency = kimi_dependency();
  // On the one ACP driver, which Hermes joins.
  d.install = [](dispatch::App& app, const driver::FamilyServices&) {
    install(app, [] { return kimi_oauth_status().logged_in; });
  };
  d.register_commands = [](dispatch::Dispatcher& r) { register_commands(r); };
  d.settings = task_settings;
  d.login = make_login;
  // Its config.toml.
  d.hook_editor.own = kimi_hook_editor();
  d.hook_raw_text.from = store::CliKind::kClaude;
  d.mcp_editor.own = kimi_mcp_editor();
  d.memory = memory::agents_md_memory_family(
      [](const memory::MemoryHomes& h) { return h.at(store::CliKind::kKimi); });
  d.memory_home = [] { return kimi::kimi_code_home(); };
  d.plugins.from = store::CliKind::kClaude;
  // Its built-ins, which have no folder of their own.
  d.agents.own = kimi_agent_family();
  d.skills.own = skill_family();
  d.palette = [](dispatch::App&) { return make_palette(); };
  return d;
}

}  // namespace tw::kimi
