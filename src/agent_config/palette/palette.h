// The slash-command palette: its items, the scanners that find them in the agent CLIs'
// configuration folders (commands, workflows, skills, plugins, built-in tables), the
// palette service behind list_commands/refresh_commands and the watcher that re-sends the
// Claude Code palette when a command file changes. Scanners keep no state and hand their
// results to the caller; PaletteState is the one shared state, owned by the application.
// Each part has its own header in this room; other rooms include this one.
#pragma once

#include <atomic>

#include "agent_config/palette/builtins.h"
#include "agent_config/palette/entry.h"
#include "agent_config/palette/family.h"
#include "agent_config/palette/plugins.h"
#include "agent_config/palette/process_palette.h"
#include "agent_config/palette/scanner.h"
#include "agent_config/palette/service.h"
#include "agent_config/palette/skill_entry.h"
#include "agent_config/palette/skills.h"
#include "agent_config/palette/watcher.h"

namespace tw::dispatch {
class Dispatcher;
class App;
}  // namespace tw::dispatch

namespace tw::palette {

// list_commands and refresh_commands; they need PaletteState and state::AppState.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::palette
