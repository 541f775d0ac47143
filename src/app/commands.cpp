#include "app/app.h"
#include "bootstrap/bootstrap.h"
#include "import_sessions/import_sessions.h"
#include "presets/presets.h"
#include "commands/config/config_cmds.h"
#include "commands/respond/respond.h"
#include "commands/send/send.h"
#include "commands/task_cmds/task_cmds.h"
#include "default_workspace/default_workspace.h"
#include "commit_message/commit_message.h"
#include "git/git.h"
#include "keepalive/keepalive.h"
#include "open_with/open_with.h"
#include "providers/usage/usage.h"

namespace tw::app {

void register_all_commands(dispatch::Dispatcher& d) {
  // Voice mode has no speech engine in this system: always unavailable.
  d.on_sync("voice_available", [](dispatch::Args&) -> dispatch::SyncBody {
    return [] { return nlohmann::json(false); };
  });
  open_with::register_commands(d);
  keepalive::register_commands(d);
  default_workspace::register_commands(d, [] { return bootstrap::resolve_data_dir(); });
  task_cmds::register_commands(d);
  config_cmds::register_commands(d);
  import_sessions::register_commands(d);
  presets::register_commands(d);
  send::register_commands(d);
  respond::register_commands(d);
  usage::register_commands(d);
  git::register_commands(d);
  commit_message::register_commands(d);
}

}  // namespace tw::app
