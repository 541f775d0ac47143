// The task store: one SQLite connection (tarnwheel.db) behind one mutex, its schema and
// migrations, tasks, workspaces, application settings and the new-task configuration.
// Every store function takes the locked connection (`Conn&`) from StoreHandle::lock()
// and never locks by itself; errors are tw::AppError (Io carries SQLite's message).
// Each table group has its own header in this room; other rooms include this one.
#pragma once

#include "base/core/core.h"
#include "base/json/json.h"
#include "store/bots.h"
#include "store/bridge.h"
#include "store/connection.h"
#include "store/enums.h"
#include "store/group_chats.h"
#include "store/group_members.h"
#include "store/group_messages.h"
#include "store/new_task_config.h"
#include "store/providers.h"
#include "store/secrets.h"
#include "store/settings.h"
#include "store/task_family_config.h"
#include "store/tasks.h"
#include "store/workspaces.h"
