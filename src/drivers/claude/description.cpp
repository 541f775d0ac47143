#include "drivers/claude/description.h"

#include "agent_config/palette/palette.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "drivers/claude/agent.h"
#include "drivers/claude/agent_family.h"
#include "drivers/claude/claude.h"
#include "drivers/claude/cli.h"
#include "drivers/claude/driver.h"
#include "drivers/claude/hook_groups.h"
#include "drivers/claude/login.h"
#include "drivers/claude/mcp.h"
#include "drivers/claude/memory_family.h"
#include "drivers/claude/palette_family.h"
#include "drivers/claude/plugin_family.h"
#include "drivers/claude/session_files.h"
#include "drivers/claude/skill_family.h"
#include "drivers/claude/task_settings.h"
#include "drivers/driver/exit_stop.h"
#include "session/text_rules.h"

namespace tw::claude {

namespace {

namespace fs = std::filesystem;

skills::SkillFamily settings_skills(bool qoder) {
  skills::SkillFamily f;
  f.list = [qoder](const skills::Root& root) { return list_skills(root, qoder); };
  f.set_enabled = [qoder](const skills::Root& root, const std::string& name,
                          skills::SkillScope scope,
                          bool enabled) { set_skill_enabled(root, name, scope, enabled, qoder); };
  return f;
}

void stop_claude_processes(dispatch::App& app) {
  if (auto driver = app.try_state<ClaudeDriver>())
    driver::stop_at_exit(app, driver->stop_all_claude_processes(),
                         {"claude CLI process tree(s)", "Claude processes"});
}

// Reading a Claude Code or Qoder history recognises the commands of its folder.
void lend_palette_commands(dispatch::App& app,
                           const std::shared_ptr<palette::PaletteState>& state) {
  auto hooks = app.try_state<ClaudeHooks>();
  if (!hooks) {
    hooks = std::make_shared<ClaudeHooks>();
    app.manage(hooks);
  }
  std::weak_ptr<palette::PaletteState> weak = state;
  hooks->palette_commands = [weak](const std::string& cwd, bool qoder) -> session::CommandNames {
    auto s = weak.lock();
    if (!s) return {};
    std::optional<fs::path> folder;
    if (!cwd.empty()) folder = fs::path(cwd);
    return *cached_palette_commands(
        *s, folder, qoder ? palette::ClaudeFamily::kQoder : palette::ClaudeFamily::kClaude);
  };
}

}  // namespace

driver::FamilyDescription claude_description() {
  driver::FamilyDescription d;
  d.kind = store::CliKind::kClaude;
  d.cli = kClaudeCli;
  d.dependency = claude_dependency();
  d.primary = true;
  // Qoder's tasks reach the same driver.
  d.install = [](dispatch::App& app, const driver::FamilyServices&) { install(app); };
  d.stop_processes = stop_claude_processes;
  d.settings = claude_task_settings;
  d.login = make_claude_login;
  // Claude Code also shows its managed settings' groups, read-only; a family built on its
  // files gets them without those.
  d.hook_editor.own = settings_hook_editor(false, claude_managed_settings_paths(), true);
  d.hook_editor.lent = settings_hook_editor(false);
  d.hook_raw_text.own = settings_raw_text_codec();
  d.hooks_disabled_by_policy = [] {
    return managed_disable_all_hooks(claude_managed_settings_paths());
  };
  d.mcp_editor.own = claude_mcp_editor();
  d.memory = memory_family();
  d.memory_home = [] { return memory_home(); };
  d.memory_project_dir_name = [](std::string_view cwd) {
    return session::claude_project_dir_name(cwd);
  };
  d.plugins.own = plugin_family(false);
  d.agents.own = claude_agent_family(".claude");
  d.skills.own = settings_skills(false);
  d.palette = [](dispatch::App&) { return make_palette(palette::ClaudeFamily::kClaude); };
  d.palette_installed = lend_palette_commands;
  return d;
}

driver::FamilyDescription qoder_description() {
  driver::FamilyDescription d;
  d.kind = store::CliKind::kQoder;
  d.cli = kQoderCli;
  d.dependency = qoder_dependency();
  d.settings = qoder_task_settings;
  d.login = make_qoder_login;
  d.hook_editor.own = settings_hook_editor(true);
  d.hook_raw_text.from = store::CliKind::kClaude;
  d.mcp_editor.own = qoder_mcp_editor();
  d.memory = qoder_memory_family();
  d.memory_home = [] { return qoder_memory_home(); };
  d.plugins.own = plugin_family(true);
  d.agents.own = claude_agent_family(".qoder");
  d.skills.own = settings_skills(true);
  d.palette = [](dispatch::App&) { return make_palette(palette::ClaudeFamily::kQoder); };
  return d;
}

}  // namespace tw::claude
