// Compiled by a build test, never linked, through this room's own include folders: the
// rooms it links are found, a room it does not link is not, even one below it that a room
// it links uses in private (the agent I/O room's git link). With TW_PROBE_UNDECLARED it
// includes that room's header, which must fail the build.
#include "drivers/launch/launch.h"
// The same header again by its path beside this file: reached by two paths, read once.
#include "launch.h"
#include "platform/bootstrap.h"
#ifdef TW_PROBE_UNDECLARED
#include "git/git.h"
#endif
