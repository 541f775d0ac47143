#include "drivers/codex/description.h"

#include "base/core/core.h"
#include "dispatch/app.h"
#include "drivers/codex/agent_roles.h"
#include "drivers/codex/catalog_refresh.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/driver.h"
#include "drivers/codex/hook_plugins.h"
#include "drivers/codex/hook_raw_text.h"
#include "drivers/codex/hooks.h"
#include "drivers/codex/login.h"
#include "drivers/codex/mcp_servers.h"
#include "drivers/codex/memory_family.h"
#include "drivers/codex/palette_family.h"
#include "drivers/codex/plugin_family.h"
#include "drivers/codex/skill_create.h"
#include "drivers/codex/skills.h"
#include "drivers/codex/task_settings.h"
#include "drivers/driver/exit_stop.h"
#include "drivers/launch/cli_path.h"

namespace tw::codex {

namespace {

// The groups of enabled Codex plugins follow, read-only; their failure leaves them out.
hooks::HookFamilyEditor hook_editor() {
  hooks::HookFamilyEditor codex = hooks::codex_hook_editor();
  codex.list = [own = codex.list](const hooks::HookFamilyEditor::Root& root) {
    auto groups = own(root);
    try {
      auto more = hooks::codex_plugin_hook_groups();
      groups.insert(groups.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
    } catch (const std::exception& e) {
      log_line("[hooks]", std::string("codex plugin hook groups left out: ") + e.what());
    }
    return groups;
  };
  return codex;
}

skills::SkillScope from_codex(SkillEntryScope scope) {
  switch (scope) {
    case SkillEntryScope::kProject: return skills::SkillScope::kWorkspace;
    case SkillEntryScope::kPlugin: return skills::SkillScope::kPlugin;
    case SkillEntryScope::kUser: return skills::SkillScope::kUser;
  }
  return skills::SkillScope::kUser;
}

skills::SkillFamily skill_family() {
  skills::SkillFamily codex;
  codex.list = [](const skills::Root& root) {
    std::vector<skills::SkillEntry> out;
    for (auto& s : list_codex_skills(root)) {
      out.push_back({s.id, s.name, s.description, from_codex(s.scope), s.plugin, std::nullopt,
                     s.origin_path, s.enabled});
    }
    return out;
  };
  codex.toggle_refused = "Codex 技能由 [features] skills 全局开关控制,不支持单独启停";
  return codex;
}

void stop_codex_processes(dispatch::App& app) {
  if (auto driver = app.try_state<CodexDriver>())
    driver::stop_at_exit(app, driver->stop_all_codex_processes(),
                         {"codex app-server tree(s)", "Codex processes"});
}

}  // namespace

driver::FamilyDescription description() {
  driver::FamilyDescription d;
  d.kind = store::CliKind::kCodex;
  d.cli = kCodexCli;
  d.dependency = codex_dependency();
  d.before_store = [](const std::filesystem::path& data_dir) {
    // Sessions of relayed Codex launches live under the relay's own Codex home.
    if (!data_dir.empty())
      session::set_codex_relay_sessions_dir(data_dir / "codex-relay-home" / "sessions");
    // Loaded Codex histories show shell reads and script runs as the live cards do.
    install_codex_shell_hooks();
  };
  // An app-server per task (with its idle reaper) behind the driver interface.
  d.install = [](dispatch::App& app, const driver::FamilyServices&) { install(app); };
  d.register_commands = register_catalog_commands;
  d.stop_processes = stop_codex_processes;
  d.settings = task_settings;
  d.login = make_login;
  d.hook_editor.own = hook_editor();
  // The raw text of a group body is TOML here.
  d.hook_raw_text.own = hooks::codex_raw_text_codec();
  d.mcp_editor.own = codex_mcp_editor();
  d.memory = memory_family();
  d.memory_home = [] { return codex::codex_home_dir(); };
  d.plugins.own = codex_plugin_family();
  // Its roles, read only.
  d.agents.own = codex_agent_family();
  d.skills.own = skill_family();
  d.create_skill = [](std::string_view name, std::string_view description) {
    return create_skill_dir(codex::codex_home_dir(), name, description);
  };
  d.palette = [](dispatch::App&) { return make_palette(); };
  return d;
}

}  // namespace tw::codex
