#include "app/app.h"
#include "bootstrap/bootstrap.h"
#include "bridge/bridge.h"
#include "files/files.h"
#include "hooks/hooks.h"
#include "dsh/dsh.h"
#include "pi/pi.h"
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
#include "kimi/kimi.h"
#include "open_with/open_with.h"
#include "palette/palette.h"
#include "providers/model_providers/model_providers.h"
#include "providers/oauth_login/oauth_login.h"
#include "providers/usage/usage.h"
#include "voice/voice.h"

namespace tw::app {

void register_all_commands(dispatch::Dispatcher& d) {
  voice::register_commands(d, [] { return bootstrap::resolve_data_dir(); });
  bridge::register_commands(d);
  files::register_commands(d);
  hooks::register_commands(d);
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
  dsh::register_commands(d);
  pi::register_commands(d);
  model_providers::register_commands(d);
  oauth_login::register_commands(d);
  git::register_commands(d);
  commit_message::register_commands(d);
  palette::register_commands(d);
  kimi::register_commands(d);
}

}  // namespace tw::app
