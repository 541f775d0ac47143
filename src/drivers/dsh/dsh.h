// The DeepSeek Harness (dsh) driver. One `dsh web` server serves every dsh task; its
// payloads are mapped to per-task actions by pure functions here, and the session each
// task talks to is kept in one application setting. Values returned are owned by the
// caller; the routing tables handed to the mapping are copies. Each part has its own
// header in this room; other rooms include this one.
#pragma once

#include "dispatch/app.h"
#include "dispatch/dispatcher.h"
#include "drivers/dsh/agent.h"
#include "drivers/dsh/events_map.h"
#include "drivers/dsh/fork.h"
#include "drivers/dsh/questions.h"
#include "drivers/dsh/routes.h"
#include "drivers/dsh/sessions.h"
#include "drivers/dsh/status.h"
#include "drivers/dsh/web.h"
#include "drivers/dsh/wire.h"

namespace tw::dsh {

// Registers set_task_dsh_config.
void register_commands(dispatch::Dispatcher& d);
// Makes the driver (managed state) and fills the stop hook; shutdown() ends its server,
// blocking, at exit.
void install(dispatch::App& app);
void shutdown(dispatch::App& app);

}  // namespace tw::dsh
