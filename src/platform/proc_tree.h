// Process trees: the process table of /proc, the members of a tree however its processes
// moved, and the kill that ends a whole tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/core/asio_fwd.h"
#include "platform/process.h"

namespace tw::platform {

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;        // session
  char state = 0;       // R, S, D, Z, … as in /proc/<pid>/stat
  bool marked = false;  // carries the marker a scan looked for
};

// Every process of /proc with its parent and group.
std::vector<ProcEntry> read_process_table();

// The members of a tree in `table`: `root`, every process of group `group` (0: none), and
// every descendant of those through parent links, transitively, so that a grandchild that
// left the group with setsid() is still found. Never contains this process or pid 1.
std::vector<pid_t> tree_members(const std::vector<ProcEntry>& table, pid_t root, pid_t group);

// Ends a process tree: stops every member first (so none can fork away or be reparented
// while we look), repeats the scan until it finds no new member, then sends SIGKILL to
// all. `group` is `root`'s own group when it leads one, else 0 (`root` 0: none). With a
// launch `marker`, every process whose environment carries it is a member too, wherever
// it moved. Reaping is the caller's (only the parent can reap its child).
void kill_process_tree(pid_t root, pid_t group, const std::string& marker = {});

// Ends a whole terminal session: `leader`'s tree as kill_process_tree ends it, and every
// process group of the session `leader` leads (a shell's job-control groups), with their
// descendants. Reaping is the caller's.
void kill_session_tree(pid_t leader, const std::string& marker = {});

// "TARNWHEEL_LAUNCH=<marker>", the environment entry of a contained child.
std::string launch_marker_entry(const std::string& marker);
// The processes whose environment carries the launch marker.
std::vector<pid_t> processes_with_marker(const std::string& marker);

// Ends the child's tree and waits for it to be reaped; never fails. The caller keeps the
// child handle and its pipes. A contained child that has already been reaped still has
// what it left behind ended.
Awaitable<void> kill_process_tree_async(ChildProcess& child);

// As kill_process_tree_async, then has the reaper look at our children until every process
// the tree held is gone (at most `limit`): what the members left behind (an agent's sandbox
// wrappers, which come back to us only as their own parents end) is reaped with it.
Awaitable<void> end_process_tree_and_reap(
    ChildProcess& child, std::chrono::milliseconds limit = std::chrono::seconds(2));

// Asks the child's tree to end (SIGTERM to its group and every member) and gives it up to
// `grace` to do so, then ends what is left as end_process_tree_and_reap does (with `limit`).
// A program that keeps its state in buffers writes them out as it ends; a kill would lose
// them. Never fails.
Awaitable<void> end_process_tree_gently(ChildProcess& child, std::chrono::milliseconds grace,
                                        std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace tw::platform
