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
// them), nor one it saw alive in our own session without a launch marker: that is how
// another library's child looks (a web view's helper, an opener), and its owner waits
// for it. An orphan that made a session of its own (a daemon a tool or git left) is
// reaped, marker or not.
class ChildReaper {
 public:
  // Starts the reaping thread: it looks when a child ends, and every `period` only while a child
  // of ours runs (or an adopted process has no pidfd); an idle program never wakes for it.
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
