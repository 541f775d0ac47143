#include "drivers/hermes/description.h"

#include <nlohmann/json.hpp>

#include "agent_config/palette/palette.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/acp/driver.h"
#include "drivers/hermes/agent.h"
#include "drivers/hermes/cli.h"
#include "drivers/hermes/hermes.h"
#include "drivers/hermes/hooks.h"
#include "drivers/hermes/mcp.h"
#include "drivers/hermes/palette_family.h"
#include "drivers/hermes/plugin_family.h"
#include "drivers/hermes/skill_family.h"
#include "drivers/hermes/task_settings.h"
#include "drivers/launch/cli_path.h"

namespace tw::hermes {

namespace {

constexpr const char* kAgentEditsRefused = "Hermes 子智能体一期未接线";

std::filesystem::path home() {
  return cli_path::cli_config_home(hermes::kHermesCli);
}

// Hermes lists and switches Claude Code's sub-agents but does not edit them.
void refuse_agent_edits(agents::AgentFamily& f) {
  f.create = [](const agents::AgentPlace&, agents::AgentScope,
                const agents::AgentInput&) -> std::string {
    throw AppError::invalid(kAgentEditsRefused);
  };
  f.update = [](const agents::AgentPlace&, const std::string&, const agents::AgentInput&) {
    throw AppError::invalid(kAgentEditsRefused);
  };
  f.remove = [](const agents::AgentPlace&, const std::string&) {
    throw AppError::invalid(kAgentEditsRefused);
  };
}

skills::SkillFamily skill_family() {
  skills::SkillFamily hermes;
  hermes.list = [](const skills::Root&) { return list_skills(home()); };
  hermes.toggle_refused =
      "Hermes 技能请直接编辑 ~/.hermes/skills 下的 SKILL.md(启停机制未确认,一期只读+删除)";
  hermes.delete_root = home;
  return hermes;
}

std::shared_ptr<const palette::FamilyPalette> palette_of(dispatch::App& app) {
  auto st = app.try_state<state::AppState>();
  if (!st) return nullptr;
  return make_palette(app, st->db);
}

// A Hermes agent's advertisement refreshes the window's Hermes list with the whole palette.
void lend_palette(dispatch::App& app, const std::shared_ptr<palette::PaletteState>& state) {
  auto driver = app.try_state<acp::AcpDriver>();
  if (!driver) return;
  std::weak_ptr<palette::PaletteState> palette_state = state;
  driver->set_palette(store::CliKind::kHermes, [palette_state]() -> nlohmann::json {
    nlohmann::json out = nlohmann::json::array();
    auto s = palette_state.lock();
    if (!s) return out;
    for (const auto& e :
         palette::collect_palette_commands(s->sources, std::nullopt, store::CliKind::kHermes)) {
      out.push_back(nlohmann::json(palette::palette_entry_json(e)));
    }
    return out;
  });
}

}  // namespace

driver::FamilyDescription description() {
  driver::FamilyDescription d;
  d.kind = store::CliKind::kHermes;
  d.cli = kHermesCli;
  d.dependency = hermes_dependency();
  d.install = [](dispatch::App& app, const driver::FamilyServices&) { install(app); };
  d.register_commands = register_commands;
  d.settings = task_settings;
  // Its config.yaml, user level only.
  d.hook_editor.own = hooks::hermes_hook_editor();
  d.hook_raw_text.from = store::CliKind::kClaude;
  d.mcp_editor.own = mcp::hermes_mcp_editor();
  d.memory = memory::agents_md_memory_family(
      [](const memory::MemoryHomes& h) { return h.at(store::CliKind::kHermes); });
  d.memory_home = home;
  d.plugins.own = plugin_family();
  d.agents.from = store::CliKind::kClaude;
  d.agents.adjust = refuse_agent_edits;
  d.skills.own = skill_family();
  d.palette = palette_of;
  d.palette_installed = lend_palette;
  return d;
}

}  // namespace tw::hermes
