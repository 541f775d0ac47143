// Which listing and switch each family's skills page uses: Claude Code's folders for
// Claude Code and Pi (and the switch for dsh), Qoder's own, and the listings Codex, Kimi
// Code, OpenCode, Hermes and dsh keep in their rooms.
#include "app/skill_wiring.h"

#include "agent_config/skills/family.h"
#include "drivers/claude/skill_family.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/skill_create.h"
#include "drivers/dsh/presets.h"
#include "drivers/hermes/skill_family.h"
#include "drivers/kimi/kimi.h"
#include "drivers/launch/cli_path.h"
#include "drivers/opencode/opencode.h"
#include "drivers/opencode/server.h"
#include "platform/bootstrap.h"
#include "platform/folders.h"

namespace tw::app {

namespace {

namespace fs = std::filesystem;
using skills::Root;
using skills::SkillEntry;
using skills::SkillFamily;
using skills::SkillScope;

SkillFamily claude_style(bool qoder) {
  SkillFamily f;
  f.list = [qoder](const Root& root) { return claude::list_skills(root, qoder); };
  f.set_enabled = [qoder](const Root& root, const std::string& name, SkillScope scope, bool enabled) {
    claude::set_skill_enabled(root, name, scope, enabled, qoder);
  };
  return f;
}

SkillScope from_codex(codex::SkillEntryScope scope) {
  switch (scope) {
    case codex::SkillEntryScope::kProject: return SkillScope::kWorkspace;
    case codex::SkillEntryScope::kPlugin: return SkillScope::kPlugin;
    case codex::SkillEntryScope::kUser: return SkillScope::kUser;
  }
  return SkillScope::kUser;
}

fs::path opencode_config_home() { return opencode::opencode_config_dir(bootstrap::resolve_data_dir()); }

std::shared_ptr<const skills::SkillSetup> skill_setup() {
  auto setup = std::make_shared<skills::SkillSetup>();
  auto& families = setup->families;
  families[store::CliKind::kClaude] = claude_style(false);
  families[store::CliKind::kPi] = claude_style(false);
  families[store::CliKind::kQoder] = claude_style(true);

  SkillFamily codex;
  codex.list = [](const Root& root) {
    std::vector<SkillEntry> out;
    for (auto& s : codex::list_codex_skills(root)) {
      out.push_back({s.id, s.name, s.description, from_codex(s.scope), s.plugin, std::nullopt, s.origin_path, s.enabled});
    }
    return out;
  };
  codex.toggle_refused = "Codex 技能由 [features] skills 全局开关控制,不支持单独启停";
  families[store::CliKind::kCodex] = std::move(codex);

  SkillFamily opencode;
  opencode.list = [](const Root& root) {
    auto home = platform::home_dir();
    if (!home) throw AppError::internal("home_dir unavailable");
    std::vector<SkillEntry> out;
    for (auto& s : opencode::collect_opencode_skills(opencode_config_home(), *home, root)) {
      out.push_back({s.id, s.name, s.description, s.scope, std::nullopt, std::nullopt, s.path, s.enabled});
    }
    return out;
  };
  opencode.toggle_uses_root = false;
  opencode.set_enabled = [](const Root&, const std::string& name, SkillScope, bool enabled) {
    opencode::set_opencode_skill_enabled(opencode_config_home(), name, enabled);
  };
  families[store::CliKind::kOpencode] = std::move(opencode);

  SkillFamily kimi;
  kimi.list = [](const Root& root) {
    std::vector<SkillEntry> out;
    for (auto& s : kimi::list_kimi_skills(root)) {
      out.push_back({s.id, s.name, s.description, s.scope, s.plugin, std::nullopt, s.origin_path, s.enabled});
    }
    return out;
  };
  kimi.toggle_refused = "Kimi 技能不支持单独启停(kimi 无逐技能开关)";
  families[store::CliKind::kKimi] = std::move(kimi);

  SkillFamily hermes;
  hermes.list = [](const Root&) { return hermes::list_skills(cli_path::cli_config_home("hermes")); };
  hermes.toggle_refused = "Hermes 技能请直接编辑 ~/.hermes/skills 下的 SKILL.md(启停机制未确认,一期只读+删除)";
  hermes.delete_root = [] { return cli_path::cli_config_home("hermes"); };
  families[store::CliKind::kHermes] = std::move(hermes);

  // dsh lists its own folders, always on; its switch writes Claude Code's files.
  SkillFamily dsh = claude_style(false);
  dsh.list = [](const Root& root) {
    std::vector<SkillEntry> out;
    for (auto& s : presets::list_dsh_skills(root)) {
      SkillEntry e;
      e.name = s.name;
      e.description = s.description;
      e.origin_path = lossy_utf8(s.path);
      e.scope = s.scope == "workspace" ? SkillScope::kWorkspace : SkillScope::kUser;
      e.id = std::string(palette::skill_scope_name(e.scope)) + "|" + e.origin_path;
      out.push_back(std::move(e));
    }
    return out;
  };
  families[store::CliKind::kDsh] = std::move(dsh);

  setup->create_skill = [](std::string_view name, std::string_view description) {
    return codex::create_skill_dir(cli_path::codex_home_dir(), name, description);
  };
  return setup;
}

}  // namespace

void register_skill_commands(dispatch::Dispatcher& d) { skills::register_skill_commands(d, skill_setup()); }

}  // namespace tw::app
