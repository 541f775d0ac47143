// Git for the workspace panel and the per-task code checkpoints. Everything here drives
// the `git` executable (argv vectors, never a shell) and blocks the calling thread, so
// command bodies run it on the blocking pool. Results are plain values owned by the caller.
// The concepts have their own headers here; other rooms include this one.
#pragma once

#include "base/core/core.h"
#include "git/checkpoint.h"
#include "git/file_change.h"
#include "git/log_graph.h"
#include "git/ops.h"
#include "git/review.h"
#include "git/run_git.h"
#include "git/snapshot.h"
#include "git/watch.h"

namespace tw::dispatch {
class Dispatcher;
}

namespace tw::git {

// The workspace panel's git commands (refresh, checkout, create branch, commit, push,
// worktree list/add/remove). git_refresh needs GitWatchState as managed state.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::git
