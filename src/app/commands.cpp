#include "app/app.h"

#include "agent_config/agents/family.h"
#include "agent_config/hooks/hooks.h"
#include "agent_config/mcp/mcp.h"
#include "agent_config/memory/files.h"
#include "agent_config/memory/places.h"
#include "agent_config/palette/palette.h"
#include "agent_config/plugins/family.h"
#include "app/deployment.h"
#include "app/families.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "drivers/driver/driver.h"
#include "drivers/launch/cli_path.h"
#include "features/board/board.h"
#include "features/bots/commands.h"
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
#include "features/open_with/open_with.h"
#include "features/providers/model_providers/model_providers.h"
#include "features/providers/oauth_login/oauth_login.h"
#include "features/scheduler/scheduler.h"
#include "features/share/share.h"
#include "features/terminals/terminals.h"
#include "features/usage/usage.h"
#include "features/voice/voice.h"
#include "git/git.h"
#include "platform/bootstrap.h"
#include "platform/folders.h"
#include "tasks/lifecycle/task_cmds.h"
#include "tasks/respond/respond.h"
#include "tasks/send/send.h"
#include "tasks/settings/config_cmds.h"

namespace tw::app {

using driver::FamilyDescription;
using Families = std::vector<FamilyDescription>;

void register_all_commands(dispatch::Dispatcher& d) {
  const Families families = family_descriptions();
  voice::register_commands(d, [] { return bootstrap::resolve_data_dir(); });
  share::register_commands(d);
  bridge::register_commands(d);
  files::register_commands(d);
  deep_search::register_commands(d);
  hooks::register_commands(d, hooks_disabled_by_policy(families));
  hooks::register_hook_group_commands(d, hook_editors(families));
  mcp::register_mcp_commands(d, mcp_editors(families));
  hooks::register_raw_text_commands(d, std::make_shared<hooks::HookRawTextCodecs>(
                                           gather(families, &FamilyDescription::hook_raw_text)));
  memory::register_memory_commands(d, memory_families(families), memory_services(families));
  {
    // A family whose sub-agents have no folder of their own opens the primary family's.
    auto agents =
        std::make_shared<agents::AgentFamilies>(gather(families, &FamilyDescription::agents));
    agents::register_agent_folder_commands(d, agents,
                                           agents->at(primary_description(families).kind).user_dir);
    agents::register_agent_commands(d, agents);
  }
  plugins::register_plugin_commands(d, plugin_families(families));
  skills::register_skill_commands(d, skill_setup(families));
  open_with::register_commands(d);
  browser_tabs::register_commands(d);
  keepalive::register_commands(d);
  bots::register_commands(d, bot_endpoints(platform::load_deployment()));
  default_workspace::register_commands(d, [] { return bootstrap::resolve_data_dir(); });
  task_cmds::register_commands(d);
  config_cmds::register_commands(d);
  {
    std::vector<std::shared_ptr<const driver::FamilySettings>> settings;
    for (const auto& f : families)
      if (f.settings) settings.push_back(f.settings());
    config_cmds::register_family_setting_commands(d, settings);
  }
  import_sessions::register_commands(d);
  send::register_commands(d);
  respond::register_commands(d);
  usage::register_commands(d);
  model_providers::register_commands(d);
  oauth_login::register_commands(d);
  git::register_commands(d);
  commit_message::register_commands(d);
  palette::register_commands(d);
  deps::register_commands(d);
  terminals::register_commands(d);
  group_chat::register_member_commands(d);
  group_chat::register_commands(d);
  scheduler::register_commands(d);
  board::register_commands(d);
  for (const auto& f : families)
    if (f.register_commands) f.register_commands(d);
}

}  // namespace tw::app
