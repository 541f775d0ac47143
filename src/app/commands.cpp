#include "agent_config/agents/family.h"
#include "agent_config/hooks/group_body.h"
#include "agent_config/hooks/hooks.h"
#include "agent_config/mcp/mcp.h"
#include "agent_config/memory/files.h"
#include "agent_config/memory/places.h"
#include "agent_config/palette/palette.h"
#include "agent_config/plugins/family.h"
#include "app/app.h"
#include "app/skill_wiring.h"
#include "drivers/claude/claude.h"
#include "drivers/codex/catalog_refresh.h"
#include "drivers/codex/codex.h"
#include "drivers/driver/driver.h"
#include "drivers/dsh/dsh.h"
#include "drivers/dsh/presets.h"
#include "drivers/hermes/hermes.h"
#include "drivers/hermes/hooks.h"
#include "drivers/hermes/mcp.h"
#include "drivers/hermes/plugin_family.h"
#include "drivers/claude/agent_family.h"
#include "drivers/claude/hook_groups.h"
#include "drivers/claude/mcp.h"
#include "drivers/claude/memory_family.h"
#include "drivers/claude/plugin_family.h"
#include "drivers/codex/hook_plugins.h"
#include "drivers/codex/hook_raw_text.h"
#include "drivers/codex/mcp_servers.h"
#include "drivers/codex/plugin_family.h"
#include "drivers/codex/agent_roles.h"
#include "drivers/codex/memory_family.h"
#include "drivers/kimi/agent_family.h"
#include "drivers/kimi/mcp.h"
#include "drivers/opencode/agent_family.h"
#include "drivers/opencode/mcp.h"
#include "drivers/opencode/memory_family.h"
#include "drivers/pi/agent_family.h"
#include "drivers/pi/mcp.h"
#include "drivers/kimi/hooks.h"
#include "drivers/kimi/kimi.h"
#include "drivers/launch/cli_path.h"
#include "drivers/opencode/opencode.h"
#include "drivers/pi/hooks.h"
#include "drivers/pi/packages.h"
#include "drivers/pi/pi.h"
#include "features/bridge/bridge.h"
#include "features/browser_tabs/browser_tabs.h"
#include "features/commit_message/commit_message.h"
#include "features/deep_search/deep_search.h"
#include "features/default_workspace/default_workspace.h"
#include "features/deps/deps.h"
#include "features/files/files.h"
#include "features/group_chat/group_chat.h"
#include "features/import_sessions/import_sessions.h"
#include "features/keepalive/keepalive.h"
#include "app/deployment.h"
#include "features/bots/commands.h"
#include "features/open_with/open_with.h"
#include "features/providers/model_providers/model_providers.h"
#include "features/providers/oauth_login/oauth_login.h"
#include "features/board/board.h"
#include "features/scheduler/scheduler.h"
#include "features/terminals/terminals.h"
#include "features/usage/usage.h"
#include "features/voice/voice.h"
#include "features/share/share.h"
#include "base/core/core.h"
#include "git/git.h"
#include "platform/bootstrap.h"
#include "platform/folders.h"
#include "tasks/lifecycle/task_cmds.h"
#include "tasks/respond/respond.h"
#include "tasks/send/send.h"
#include "tasks/settings/config_cmds.h"

namespace tw::app {

namespace {

// The families whose hook editors this build has. Every successful edit makes cached
// command lists stale and keeps a Pi process started before it from being reused.
std::shared_ptr<const hooks::HookEditors> hook_editors() {
  auto editors = std::make_shared<hooks::HookEditors>();
  auto stale = [](dispatch::App& app) {
    palette::bump_palette_generation();
    if (auto driver = app.try_state<pi::PiDriver>()) driver->bump_generation();
  };
  hooks::HookFamilyEditor codex = hooks::codex_hook_editor();
  // The groups of enabled Codex plugins follow, read-only; their failure leaves them out.
  codex.list = [own = codex.list](const hooks::HookFamilyEditor::Root& root) {
    auto groups = own(root);
    try {
      auto more = hooks::codex_plugin_hook_groups();
      groups.insert(groups.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    } catch (const std::exception& e) {
      log_line("[hooks]", std::string("codex plugin hook groups left out: ") + e.what());
    }
    return groups;
  };
  codex.changed = stale;
  (*editors)[store::CliKind::kCodex] = std::move(codex);

  // Pi's settings files, Hermes's config.yaml (user level only) and Kimi Code's
  // config.toml: each family's own rules, from its room.
  for (auto [kind, editor] : {std::pair{store::CliKind::kPi, pi::pi_hook_editor()},
                              std::pair{store::CliKind::kHermes, hooks::hermes_hook_editor()},
                              std::pair{store::CliKind::kKimi, kimi::kimi_hook_editor()}}) {
    editor.changed = stale;
    (*editors)[kind] = std::move(editor);
  }

  // Claude Code, Qoder and dsh: the JSON settings files (dsh on Claude Code's, without the
  // managed groups); Claude Code also shows its managed settings' groups, read-only.
  hooks::HookFamilyEditor claude_hooks = claude::settings_hook_editor(false, claude::claude_managed_settings_paths(), true);
  claude_hooks.changed = stale;
  (*editors)[store::CliKind::kClaude] = std::move(claude_hooks);
  hooks::HookFamilyEditor qoder_hooks = claude::settings_hook_editor(true);
  qoder_hooks.changed = stale;
  (*editors)[store::CliKind::kQoder] = std::move(qoder_hooks);
  hooks::HookFamilyEditor dsh_hooks = claude::settings_hook_editor(false);
  dsh_hooks.changed = stale;
  (*editors)[store::CliKind::kDsh] = std::move(dsh_hooks);
  return editors;
}

// The raw text of a group body: TOML for Codex, the settings entry as JSON for the rest
// (OpenCode keeps no hooks).
std::shared_ptr<const hooks::HookRawTextCodecs> hook_raw_text_codecs() {
  auto codecs = std::make_shared<hooks::HookRawTextCodecs>();
  (*codecs)[store::CliKind::kCodex] = hooks::codex_raw_text_codec();
  for (auto kind : {store::CliKind::kClaude, store::CliKind::kKimi, store::CliKind::kQoder, store::CliKind::kHermes,
                    store::CliKind::kPi, store::CliKind::kDsh}) {
    (*codecs)[kind] = claude::settings_raw_text_codec();
  }
  return codecs;
}

// Every family's MCP editor; dsh keeps its servers in Claude Code's file. An edit reaches
// the open tasks of each family that reads the edited file, through its driver.
std::shared_ptr<const mcp::McpEditors> mcp_editors() {
  using store::CliKind;
  auto editors = std::make_shared<mcp::McpEditors>();
  (*editors)[CliKind::kClaude] = claude::claude_mcp_editor();
  (*editors)[CliKind::kDsh] = claude::claude_mcp_editor();
  (*editors)[CliKind::kQoder] = claude::qoder_mcp_editor();
  (*editors)[CliKind::kKimi] = kimi::kimi_mcp_editor();
  (*editors)[CliKind::kPi] = pi::pi_mcp_editor();
  (*editors)[CliKind::kOpencode] =
      opencode::opencode_mcp_editor([] { return opencode::opencode_config_dir(bootstrap::resolve_data_dir()); });
  (*editors)[CliKind::kCodex] = codex::codex_mcp_editor();
  (*editors)[CliKind::kHermes] = mcp::hermes_mcp_editor();
  for (auto& [kind, editor] : *editors) {
    std::vector<CliKind> readers{kind};
    if (kind == CliKind::kClaude) readers.push_back(CliKind::kDsh);
    if (kind == CliKind::kDsh) readers.insert(readers.begin(), CliKind::kClaude);
    editor.changed = [readers](dispatch::App& app) {
      for (CliKind reader : readers)
        if (auto d = driver::find_driver(app, reader)) d->mcp_servers_changed(app, reader);
    };
  }
  return editors;
}

// The memory commands: Claude Code's CLAUDE.md files and topics, Codex's AGENTS files,
// AGENTS.md in every other family's home (Qoder with its topics under ~/.qoder).
std::shared_ptr<const memory::MemoryFamilies> memory_families() {
  auto families = std::make_shared<memory::MemoryFamilies>();
  auto home_of = [](store::CliKind kind) { return [kind](const memory::MemoryHomes& h) { return h.at(kind); }; };
  (*families)[store::CliKind::kClaude] = claude::memory_family();
  (*families)[store::CliKind::kCodex] = codex::memory_family();
  (*families)[store::CliKind::kOpencode] = memory::agents_md_memory_family(home_of(store::CliKind::kOpencode));
  (*families)[store::CliKind::kKimi] = memory::agents_md_memory_family(home_of(store::CliKind::kKimi));
  (*families)[store::CliKind::kQoder] = claude::qoder_memory_family();
  (*families)[store::CliKind::kHermes] = memory::agents_md_memory_family(home_of(store::CliKind::kHermes));
  (*families)[store::CliKind::kPi] = memory::agents_md_memory_family([](const memory::MemoryHomes&) { return cli_path::cli_config_home("pi"); });
  (*families)[store::CliKind::kDsh] = memory::agents_md_memory_family([](const memory::MemoryHomes&) { return cli_path::cli_config_home("dsh"); });
  return families;
}

// The six shared homes in the order whose first failure is the answer; a family without a
// topic folder of its own makes its topics where Claude Code does.
memory::MemoryServices memory_services() {
  memory::MemoryServices s;
  s.homes = {{store::CliKind::kClaude, [] { return claude::memory_home(); }},
             {store::CliKind::kCodex, [] { return cli_path::codex_home_dir(); }},
             {store::CliKind::kOpencode, [] { return opencode::user_config_dir(); }},
             {store::CliKind::kKimi, [] { return cli_path::kimi_code_home(); }},
             {store::CliKind::kQoder, [] { return claude::qoder_memory_home(); }},
             {store::CliKind::kHermes, [] { return cli_path::cli_config_home("hermes"); }}};
  s.project_dir_name = [](std::string_view cwd) { return session::claude_project_dir_name(cwd); };
  s.default_family = store::CliKind::kClaude;
  return s;
}

// The plugin commands of every family: Codex and Hermes their own, Qoder its CLI, every
// other family Claude Code's. The executable is the family's configured path, else the
// usual lookup.
std::shared_ptr<const plugins::PluginFamilies> plugin_families() {
  auto resolver = [](store::CliKind kind) {
    return [kind](dispatch::App&) -> std::filesystem::path { return cli_path::configured_cli_binary(store::to_wire(kind)); };
  };
  auto families = std::make_shared<plugins::PluginFamilies>();
  for (auto kind : {store::CliKind::kClaude, store::CliKind::kOpencode, store::CliKind::kKimi, store::CliKind::kPi,
                    store::CliKind::kDsh}) {
    plugins::PluginFamily f = claude::plugin_family(false);
    f.resolve_exe = resolver(store::CliKind::kClaude);
    (*families)[kind] = std::move(f);
  }
  plugins::PluginFamily qoder = claude::plugin_family(true);
  qoder.resolve_exe = resolver(store::CliKind::kQoder);
  (*families)[store::CliKind::kQoder] = std::move(qoder);
  plugins::PluginFamily codex = codex::codex_plugin_family();
  codex.resolve_exe = resolver(store::CliKind::kCodex);
  (*families)[store::CliKind::kCodex] = std::move(codex);
  plugins::PluginFamily hermes = hermes::plugin_family();
  hermes.resolve_exe = resolver(store::CliKind::kHermes);
  (*families)[store::CliKind::kHermes] = std::move(hermes);
  return families;
}

// The sub-agent commands: Claude Code's folders (also for dsh, and for Hermes without
// edits), Qoder's, Kimi Code's built-ins, Pi's folders, OpenCode's (switch only) and
// Codex's roles (read only).
std::shared_ptr<const agents::AgentFamilies> agent_families() {
  auto families = std::make_shared<agents::AgentFamilies>();
  (*families)[store::CliKind::kClaude] = claude::claude_agent_family(".claude");
  (*families)[store::CliKind::kDsh] = claude::claude_agent_family(".claude");
  (*families)[store::CliKind::kHermes] = claude::claude_agent_family(".claude", "Hermes 子智能体一期未接线");
  (*families)[store::CliKind::kQoder] = claude::claude_agent_family(".qoder");
  (*families)[store::CliKind::kKimi] = kimi::kimi_agent_family();
  (*families)[store::CliKind::kPi] = pi::pi_agent_family([] { return cli_path::cli_config_home("pi"); });
  (*families)[store::CliKind::kOpencode] =
      opencode::opencode_agent_family([] { return opencode::opencode_config_dir(bootstrap::resolve_data_dir()); });
  (*families)[store::CliKind::kCodex] = codex::codex_agent_family();
  return families;
}

}  // namespace

void register_all_commands(dispatch::Dispatcher& d) {
  voice::register_commands(d, [] { return bootstrap::resolve_data_dir(); });
  share::register_commands(d);
  bridge::register_commands(d);
  files::register_commands(d);
  deep_search::register_commands(d);
  hooks::register_commands(d, [] { return claude::managed_disable_all_hooks(claude::claude_managed_settings_paths()); });
  hooks::register_hook_group_commands(d, hook_editors());
  mcp::register_mcp_commands(d, mcp_editors());
  hooks::register_raw_text_commands(d, hook_raw_text_codecs());
  memory::register_memory_commands(d, memory_families(), memory_services());
  {
    // Kimi Code's built-ins and Codex's roles have no folder of their own: the window opens
    // Claude Code's.
    auto families = agent_families();
    agents::register_agent_folder_commands(d, families, families->at(store::CliKind::kClaude).user_dir);
  }
  plugins::register_plugin_commands(d, plugin_families());
  agents::register_agent_commands(d, agent_families());
  app::register_skill_commands(d);
  open_with::register_commands(d);
  browser_tabs::register_commands(d);
  keepalive::register_commands(d);
  bots::register_commands(d, bot_endpoints(platform::load_deployment()));
  default_workspace::register_commands(d, [] { return bootstrap::resolve_data_dir(); });
  task_cmds::register_commands(d);
  config_cmds::register_commands(d);
  {
    std::vector<std::shared_ptr<const driver::FamilySettings>> families;
    for (const auto& [family, settings] : family_settings_table()) families.push_back(settings);
    config_cmds::register_family_setting_commands(d, families);
  }
  import_sessions::register_commands(d);
  presets::register_commands(d);
  send::register_commands(d);
  respond::register_commands(d);
  usage::register_commands(d);
  dsh::register_commands(d);
  opencode::register_commands(d);
  pi::register_commands(d);
  model_providers::register_commands(d);
  codex::register_catalog_commands(d);
  oauth_login::register_commands(d);
  git::register_commands(d);
  commit_message::register_commands(d);
  pi::register_pi_settings_commands(d);
  palette::register_commands(d);
  hermes::register_commands(d);
  kimi::register_commands(d);
  deps::register_commands(d, {[](const std::filesystem::path& dir) { pi::deploy_pi_managed_bridge(dir); }});
  terminals::register_commands(d);
  group_chat::register_member_commands(d);
  group_chat::register_commands(d);
  scheduler::register_commands(d);
  board::register_commands(d);
}

}  // namespace tw::app
