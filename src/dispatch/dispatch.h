// The command dispatcher and what every command body reaches: the application handle
// (runtime, event sink, managed state), the argument reader and the in-flight registry.
// The shell delivers calls here; rooms register their commands' readers here.
// Each concept has its own header in this room; other rooms include this one.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "dispatch/dispatcher.h"
#include "dispatch/inflight.h"
#include "dispatch/reply.h"
#include "dispatch/window.h"
