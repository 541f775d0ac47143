// Git for the workspace panel and the per-task code checkpoints. Everything here drives
// the `git` executable (argv vectors, never a shell) and blocks the calling thread, so
// command bodies run it on the blocking pool. Results are plain values owned by the caller.
// This header holds the commands' registration; each concept has its own header here
// (run_git.h, snapshot.h, ops.h, checkpoint.h, ...), which other rooms include as they use.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tw::dispatch {
class Dispatcher;
}

namespace tw::git {

// The workspace panel's git commands (refresh, checkout, create branch, commit, push,
// worktree list/add/remove). git_refresh needs GitWatchState as managed state.
void register_commands(dispatch::Dispatcher& d);

// Those commands run their git work on a lane per repository folder, off the shared
// blocking pool. Waits until no lane has work, for at most `limit`; true when all are idle.
// The exit path calls it after end_automatic_git_calls, so no lane answers into a runtime
// being taken down.
bool wait_git_lanes_idle(std::chrono::milliseconds limit);

// What the git commands borrow from the subsystems above them, managed as state; an
// absent record or empty member means the lender is not there.
struct GitHooks {
  // Ends the terminals started at or under `path` and returns once they are gone, so a
  // shell inside a worktree does not keep it busy while it is removed.
  std::function<void(const std::string& path)> kill_terminals_under_path;
};

}  // namespace tw::git
