#include "drivers/dsh/description.h"

#include "agent_config/palette/palette.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/driver/driver.h"
#include "drivers/dsh/agent.h"
#include "drivers/dsh/cli.h"
#include "drivers/dsh/dsh.h"
#include "drivers/dsh/palette_family.h"
#include "drivers/dsh/presets.h"
#include "drivers/dsh/task_settings.h"
#include "drivers/launch/cli_path.h"

namespace tw::dsh {

namespace {

// dsh lists its own skill folders, always on; the switch is Claude Code's.
void list_own_skills(skills::SkillFamily& f) {
  f.list = [](const skills::Root& root) {
    std::vector<skills::SkillEntry> out;
    for (auto& s : presets::list_dsh_skills(root)) {
      skills::SkillEntry e;
      e.name = s.name;
      e.description = s.description;
      e.origin_path = lossy_utf8(s.path);
      e.scope = s.scope == "workspace" ? skills::SkillScope::kWorkspace : skills::SkillScope::kUser;
      e.id = std::string(palette::skill_scope_name(e.scope)) + "|" + e.origin_path;
      out.push_back(std::move(e));
    }
    return out;
  };
}

std::shared_ptr<const palette::FamilyPalette> palette_of(dispatch::App& app) {
  std::weak_ptr<store::StoreHandle> db;
  if (auto st = app.try_state<state::AppState>()) db = st->db;
  return presets::make_palette(presets::store_task_preset(db), presets::palette_skills);
}

}  // namespace

driver::FamilyDescription description() {
  driver::FamilyDescription d;
  d.kind = store::CliKind::kDsh;
  d.cli = kDshCli;
  d.dependency = dsh_dependency();
  // Its server starts on the first dsh operation that needs it.
  d.install = [](dispatch::App& app, const driver::FamilyServices&) {
    install(app);
    // Registered even when the server's driver did not install: the answers then fail with
    // the driver's own "not running" text.
    driver::registry(app).add(store::CliKind::kDsh, std::make_shared<DshAgent>());
  };
  d.register_commands = [](dispatch::Dispatcher& r) {
    register_commands(r);
    presets::register_commands(r);
  };
  // After the agents' own processes, as its sessions may still be reporting their end.
  d.end_last = shutdown;
  d.settings = task_settings;
  // On Claude Code's settings files: its hooks, MCP servers, plugins and sub-agents.
  d.hook_editor.from = store::CliKind::kClaude;
  d.hook_raw_text.from = store::CliKind::kClaude;
  d.mcp_editor.from = store::CliKind::kClaude;
  d.memory = memory::agents_md_memory_family(
      [](const memory::MemoryHomes&) { return cli_path::cli_config_home(dsh::kDshCli); });
  d.plugins.from = store::CliKind::kClaude;
  d.agents.from = store::CliKind::kClaude;
  d.skills.from = store::CliKind::kClaude;
  d.skills.adjust = list_own_skills;
  d.palette = palette_of;
  return d;
}

}  // namespace tw::dsh
