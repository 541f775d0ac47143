// Private to the git room: where the panel's git work runs. Each repository folder has a
// lane of its own, off the application's shared blocking pool, so a repository that keeps
// git waiting (until the call's time limit) holds its own lane and no thread that other
// commands or other repositories need.
#pragma once

#include <functional>
#include <string>

namespace tw::git {

// At most this many jobs of one folder run at once; more wait in that folder's queue.
inline constexpr int kLaneThreads = 2;

// Queues `job` on `folder`'s lane; it runs on a thread started for the lane, which ends
// when the lane's queue is empty. False when no thread could be started (the job is dropped).
bool submit_git_work(const std::string& folder, std::function<void()> job);

}  // namespace tw::git
