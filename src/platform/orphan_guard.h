// The orphan guard: the guardian process that ends every registered process group when
// TarnWheel ends, however it ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tw::platform {

// Ends registered process groups when TarnWheel ends, however it ends. A small guardian
// process, forked at start and detached from our session, holds one end of a socket pair;
// when TarnWheel exits or is killed (SIGKILL included) the kernel closes our end and the
// guardian kills every registered group with its descendants, then exits.
class OrphanGuard {
 public:
  // Forks the guardian. When that fails it prints one "[orphan_guard]" line and returns a
  // guard that does nothing (spawns still work). It does not wait for the guardian to run:
  // under load the two forks take milliseconds that the rest of the start goes on beside.
  // Groups registered meanwhile wait in the socket for the guardian.
  static std::shared_ptr<OrphanGuard> start();
  // Until the guardian runs (its pid known, the process that forked it reaped). Call before
  // the program becomes a child subreaper, or the guardian would be adopted by it. A
  // guardian that could not be forked is reported here, and the guard then does nothing.
  void wait_started();

  OrphanGuard(const OrphanGuard&) = delete;
  OrphanGuard& operator=(const OrphanGuard&) = delete;
  // Kills every registered group now (normal exit) and lets the guardian go.
  ~OrphanGuard();

  bool active() {
    wait_started();
    return fd_ >= 0 && !failed_;
  }
  // The launch marker for the next contained child: this instance's id, a dash and a
  // sequence number. The guardian ends every process carrying a marker of this instance.
  std::string next_launch_marker();
  // "<pid>.<random hex>": unique to this TarnWheel run.
  const std::string& instance() const { return instance_; }
  // Registers a process group. Our own group is refused: the guardian must never kill
  // TarnWheel's group. Never reports a failure.
  void register_group(pid_t pgid);
  void unregister_group(pid_t pgid);
  // Gives back every registered group that has no member left (one that outlived its
  // leader and has emptied since), so that its number, once reused, is never killed.
  void forget_empty_groups();
  // Kills every registered group with its descendants, waits for the guardian to confirm,
  // and clears the registry. Used by the exit path.
  void kill_all();
  // The guardian's pid (for tests and diagnostics), 0 when inactive.
  pid_t guardian_pid() {
    wait_started();
    return guardian_pid_;
  }
  // Where the kernel lets us (cgroup v2, our own cgroup writable), every contained child
  // starts in a cgroup of this run's own, beside TarnWheel: whatever session, group,
  // parent or environment its tools move to, they stay there, and the guardian kills the
  // whole cgroup when TarnWheel ends. Its folder (empty without one) and a descriptor of its
  // cgroup.procs (-1 without one), which a child writes itself into before it execs.
  const std::string& children_cgroup() const { return cgroup_; }
  int children_cgroup_fd() const { return cgroup_fd_; }

 private:
  OrphanGuard() = default;
  void send(char op, pid_t pgid);

  int fd_ = -1;
  pid_t guardian_pid_ = 0;
  // The guardian's start, until wait_started: the pipe its pid comes through and the
  // process between us and it.
  int ready_fd_ = -1;
  pid_t forker_ = -1;
  std::once_flag started_;
  std::atomic<bool> failed_{false};
  std::string cgroup_;
  int cgroup_fd_ = -1;
  std::string instance_;
  std::atomic<std::uint64_t> launches_{0};
  std::mutex mu_;
  std::set<pid_t> groups_;
};

// Registers `pid`'s process group with the guard; a process that is gone, or that shares
// TarnWheel's own group, is skipped silently.
void orphan_guard_assign(const std::shared_ptr<OrphanGuard>& guard, pid_t pid);

}  // namespace tw::platform
