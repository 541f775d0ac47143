// What one agent family hands the application: its CLI and its dependency entry, its
// driver's installation, its settings and login, and its share of every configuration page (hooks,
// MCP servers, memory, plugins, sub-agents, skills, palette). Each family's room fills one; the
// application walks the list of them and names no family. Every member a family has none of stays
// empty.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_config/agents/family.h"
#include "agent_config/hooks/group_body.h"
#include "agent_config/hooks/hooks.h"
#include "agent_config/mcp/mcp.h"
#include "agent_config/memory/places.h"
#include "agent_config/plugins/family.h"
#include "agent_config/skills/family.h"
#include "drivers/agent_io/proxy.h"
#include "drivers/launch/cli_dependency.h"
#include "drivers/launch/cli_path.h"
#include "store/enums.h"

namespace tw::dispatch {
class App;
class Dispatcher;
}  // namespace tw::dispatch
namespace tw::palette {
class FamilyPalette;
struct PaletteState;
}  // namespace tw::palette

namespace tw::driver {

class FamilySettings;
class LoginFamily;

// A family's share of one configuration page. A family built on another family's files
// (dsh on Claude Code's settings) names that family in `from` instead of having its own,
// and takes what that family lends (`lent` when it lends something other than its own).
template <class T>
struct FamilyPart {
  std::optional<T> own;
  std::optional<store::CliKind> from;
  // What a borrowed part changes in what it takes (Hermes refuses edits of Claude Code's
  // sub-agents).
  std::function<void(T&)> adjust;
  std::optional<T> lent;
};

// A download proxy the dependency manager holds for one dependency.
struct DependencyProxy {
  std::string url;
  std::string extra_no_proxy;  // comma-separated, may be empty
};

// What the rooms above the drivers lend a family's installation.
struct FamilyServices {
  // The proxy a send runs behind, as the send commands choose it.
  std::function<std::optional<agent_io::ProxyEnv>(dispatch::App&)> send_proxy;
  // The download proxy chosen for a dependency of the dependency manager, by its id.
  std::function<std::optional<DependencyProxy>(dispatch::App&, std::string_view id)>
      dependency_proxy;
};

struct FamilyDescription {
  store::CliKind kind{};
  // The workbench's first family: a family without a folder of its own for its topics or
  // sub-agents uses this one's, and the window's palette follows its configuration tree.
  bool primary = false;
  // Its CLI's row (executable, home) and its entry in the dependency manager, which start-up
  // registers before any lookup by kind.
  cli_path::CliFamily cli{};
  std::optional<cli_path::CliDependency> dependency;

  // Before the store opens, with the data folder (empty when there is none).
  std::function<void(const std::filesystem::path& data_dir)> before_store;
  // Puts the family's driver in the registry (and starts it when the state allows).
  std::function<void(dispatch::App&, const FamilyServices&)> install;
  // The family's own commands.
  std::function<void(dispatch::Dispatcher&)> register_commands;
  // At exit, with the other agents' processes: ends the family's; `end_last` after every
  // other process, for a server whose sessions may still be reporting their end.
  std::function<void(dispatch::App&)> stop_processes;
  std::function<void(dispatch::App&)> end_last;

  std::function<std::shared_ptr<const FamilySettings>()> settings;
  std::function<std::shared_ptr<const LoginFamily>()> login;

  FamilyPart<hooks::HookFamilyEditor> hook_editor;
  FamilyPart<hooks::HookRawTextCodec> hook_raw_text;
  // Whether the administrator's policy switches every hook off.
  std::function<bool()> hooks_disabled_by_policy;
  // After any edit of its configuration by the hook commands (a process it keeps for reuse
  // is then stale).
  std::function<void(dispatch::App&)> configuration_changed;
  FamilyPart<mcp::McpFamilyEditor> mcp_editor;

  std::optional<memory::MemoryFamily> memory;
  // Its home among the memory commands' shared homes.
  std::function<std::filesystem::path()> memory_home;
  // The project folder name the family gives a working folder, for its topics.
  std::function<std::string(std::string_view cwd)> memory_project_dir_name;

  FamilyPart<plugins::PluginFamily> plugins;
  FamilyPart<agents::AgentFamily> agents;
  FamilyPart<skills::SkillFamily> skills;
  // The new skill from a template, for the family that makes them (its folder).
  std::function<std::string(std::string_view name, std::string_view description)> create_skill;

  // Its palette source; null when the state lacks what it needs.
  std::function<std::shared_ptr<const palette::FamilyPalette>(dispatch::App&)> palette;
  // Once the palette state is managed and watched: what the family's readers take from it.
  std::function<void(dispatch::App&, const std::shared_ptr<palette::PaletteState>&)>
      palette_installed;
};

}  // namespace tw::driver
