// The one list of the families this build has (a new family adds its description here),
// and the configuration commands' tables gathered from it.
#include "app/families.h"

#include "app/app.h"

#include "agent_config/palette/palette.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "drivers/claude/description.h"
#include "drivers/codex/description.h"
#include "drivers/driver/driver.h"
#include "drivers/dsh/description.h"
#include "drivers/hermes/description.h"
#include "drivers/kimi/description.h"
#include "drivers/launch/cli_path.h"
#include "drivers/opencode/description.h"
#include "drivers/pi/description.h"
#include "features/deps/deps.h"

namespace tw::app {

using driver::FamilyDescription;
using Families = std::vector<FamilyDescription>;

std::vector<driver::FamilyDescription> family_descriptions() {
  std::vector<driver::FamilyDescription> out;
  out.push_back(claude::claude_description());
  out.push_back(codex::description());
  out.push_back(opencode::description());
  out.push_back(kimi::description());
  out.push_back(claude::qoder_description());
  out.push_back(hermes::description());
  out.push_back(pi::description());
  out.push_back(dsh::description());
  return out;
}

void register_family_rows(const Families& families) {
  for (const auto& f : families) {
    cli_path::register_cli_family(f.cli);
    if (f.dependency) deps::register_cli_dependency(*f.dependency);
  }
}

const driver::FamilyDescription* find_description(
    const std::vector<driver::FamilyDescription>& families, store::CliKind kind) {
  for (const auto& f : families)
    if (f.kind == kind) return &f;
  return nullptr;
}

const driver::FamilyDescription& primary_description(
    const std::vector<driver::FamilyDescription>& families) {
  for (const auto& f : families)
    if (f.primary) return f;
  throw AppError::internal("no primary family");
}

// Every successful hook edit makes cached command lists stale, and whatever a family keeps
// from before the edit.
std::vector<std::pair<store::CliKind, std::shared_ptr<const driver::FamilySettings>>>
family_settings_table() {
  std::vector<std::pair<store::CliKind, std::shared_ptr<const driver::FamilySettings>>> out;
  for (const auto& f : family_descriptions())
    if (f.settings) out.emplace_back(f.kind, f.settings());
  return out;
}

std::shared_ptr<const hooks::HookEditors> hook_editors(const Families& families) {
  auto editors =
      std::make_shared<hooks::HookEditors>(gather(families, &FamilyDescription::hook_editor));
  std::vector<std::function<void(dispatch::App&)>> changed;
  for (const auto& f : families)
    if (f.configuration_changed) changed.push_back(f.configuration_changed);
  for (auto& [kind, editor] : *editors) {
    editor.changed = [changed](dispatch::App& app) {
      palette::bump_palette_generation();
      for (const auto& c : changed) c(app);
    };
  }
  return editors;
}

// An MCP edit reaches the open tasks of each family that reads the edited file, through
// its driver: the file's own family, then those built on its files.
std::shared_ptr<const mcp::McpEditors> mcp_editors(const Families& families) {
  using store::CliKind;
  auto editors =
      std::make_shared<mcp::McpEditors>(gather(families, &FamilyDescription::mcp_editor));
  for (auto& [kind, editor] : *editors) {
    CliKind owner = source_of(*find_description(families, kind), &FamilyDescription::mcp_editor);
    std::vector<CliKind> readers{owner};
    for (const auto& f : families)
      if (f.kind != owner && editors->contains(f.kind) &&
          source_of(f, &FamilyDescription::mcp_editor) == owner)
        readers.push_back(f.kind);
    editor.changed = [readers](dispatch::App& app) {
      for (CliKind reader : readers)
        if (auto d = driver::find_driver(app, reader)) d->mcp_servers_changed(app, reader);
    };
  }
  return editors;
}

std::shared_ptr<const memory::MemoryFamilies> memory_families(const Families& families) {
  auto out = std::make_shared<memory::MemoryFamilies>();
  for (const auto& f : families)
    if (f.memory) (*out)[f.kind] = *f.memory;
  return out;
}

// The shared homes in family order, whose first failure is the answer; a family without a
// topic folder of its own makes its topics where the primary family does.
memory::MemoryServices memory_services(const Families& families) {
  memory::MemoryServices s;
  for (const auto& f : families)
    if (f.memory_home) s.homes.emplace_back(f.kind, f.memory_home);
  const FamilyDescription& primary = primary_description(families);
  s.project_dir_name = primary.memory_project_dir_name;
  s.default_family = primary.kind;
  return s;
}

// The executable of a family's plugin commands is the configured path of the family whose
// plugin commands they are, else the usual lookup.
std::shared_ptr<const plugins::PluginFamilies> plugin_families(const Families& families) {
  auto out =
      std::make_shared<plugins::PluginFamilies>(gather(families, &FamilyDescription::plugins));
  for (auto& [kind, family] : *out) {
    store::CliKind source =
        source_of(*find_description(families, kind), &FamilyDescription::plugins);
    family.resolve_exe = [cli = find_description(families, source)->cli](dispatch::App&) {
      return cli_path::configured_cli_binary(cli);
    };
  }
  return out;
}

std::shared_ptr<const skills::SkillSetup> skill_setup(const Families& families) {
  auto setup = std::make_shared<skills::SkillSetup>();
  setup->families = gather(families, &FamilyDescription::skills);
  for (const auto& f : families)
    if (f.create_skill) setup->create_skill = f.create_skill;
  return setup;
}

// Every hook is off when a family's administrator says so.
std::function<bool()> hooks_disabled_by_policy(const Families& families) {
  std::vector<std::function<bool()>> policies;
  for (const auto& f : families)
    if (f.hooks_disabled_by_policy) policies.push_back(f.hooks_disabled_by_policy);
  return [policies] {
    for (const auto& p : policies)
      if (p()) return true;
    return false;
  };
}

}  // namespace tw::app
