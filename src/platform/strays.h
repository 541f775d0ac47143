// What the child subreaper adopted and still runs: a tool that cleared its environment
// and left its session carries no launch marker, so only we know it is there.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tw::platform {

class OrphanGuard;

// From now on the reaper registers the group of every adopted live process that leads its
// own group with `guard`, so it dies with TarnWheel however TarnWheel ends (the guardian
// ends registered groups when we die), and gives the group back once the process is gone.
void guard_adopted_strays(const std::shared_ptr<OrphanGuard>& guard);

// Kills every adopted process that is still alive, with the group it leads, and what it
// leaves to us in turn; another library's children in our own session are never touched.
// `instance` is the orphan guard's. Returns how many it killed.
std::size_t end_adopted_strays(const std::string& instance);

}  // namespace tw::platform
