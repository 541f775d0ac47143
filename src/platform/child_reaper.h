// The child subreaper: TarnWheel adopts what its children's tools leave behind and reaps
// it, so no orphan escapes our reach and no zombie piles up.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tw::platform {

// While it lives, TarnWheel is a child subreaper (PR_SET_CHILD_SUBREAPER): a process that
// an agent's tool left behind comes back to us instead of to init when its parent dies,
// so it stays within reach. A thread reaps those adopted processes once they end, so no
// zombie piles up. It never reaps a child this layer started (their handles wait for
// them), nor one it saw alive in our own session and process group without a launch
// marker: that is how another library's child looks (a web view's helper, an opener), and
// its owner waits for it. An orphan that made a session or a group of its own (a daemon a
// tool or git left, a sandbox wrapper of an agent's command) is reaped, marker or not.
// Asks the running reaper (if any) for a look at our children now: an agent whose turn
// ended may have left processes that come back to us with no signal we watch.
void look_at_children();

class ChildReaper {
 public:
  // Starts the reaping thread. It looks at our own children (the kernel's list of them, else
  // the process table) when an agent, server or terminal of ours ends and when an
  // adopted process it watches by pidfd ends; never on a timer, unless the kernel gives no
  // other way: every `period` while an adopted process has no pidfd (old kernels), or while
  // a contained child runs and there is no children's cgroup (then only a look finds a tool
  // that cleared its environment and left its session). Child ends are collected by their
  // handles' pidfds, never by reading the process table.
  // `instance` is the orphan guard's (OrphanGuard::instance): only its markers count, not
  // one TarnWheel inherited from an outer instance that started it.
  static std::unique_ptr<ChildReaper> start(std::string instance,
                                            std::chrono::milliseconds period = std::chrono::seconds(1));
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  // Stops the thread and clears the flag.
  ~ChildReaper();

  // One pass now (also run by the thread); returns how many processes it reaped.
  std::size_t reap_now();

 private:
  ChildReaper() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::platform
