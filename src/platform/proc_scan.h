// Allocation-free walking of /proc, shared by the tree kill and by the guardian process,
// which runs after fork() in a process that may have had other threads and so may call
// only async-signal-safe functions.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/proc_tree.h"

namespace tw::platform::detail {

// Whether one entry of /proc/<pid>/environ is `needle` (with `prefix`: starts with it).
// False when the file cannot be read (another user's process, a zombie).
bool environ_has(const char* pid_text, const char* needle, bool prefix);

// Fills `out` with up to `cap` entries of /proc; returns how many. 0 when /proc is not
// readable. With a `marker` ("NAME=value"), an entry is `marked` when its environment
// holds that entry (with `marker_prefix`: an entry that starts with it).
std::size_t scan_proc(ProcEntry* out, std::size_t cap, const char* marker = nullptr,
                      bool marker_prefix = false);

// The stat entry of one process (parent, group, session, state); false when it is gone.
bool read_proc_entry(pid_t pid, ProcEntry* e);

// This process's own children, from every thread's /proc/self/task/<tid>/children (a child
// belongs to the thread that started it, an adopted orphan to any): up to `cap` pids, or
// -1 when the kernel does not offer those files.
long own_children(pid_t* out, std::size_t cap);

// The cgroup every contained child of this run is started in, created at start beside our
// own (in our own cgroup, cgroup v2) when that is allowed: its folder, or nullptr. Set once
// before any thread but ours exists; the guardian reads its copy.
const char* children_cgroup();
void set_children_cgroup(const char* dir);

// As scan_proc, over the members of the cgroup folder `dir` (its cgroup.procs) only.
std::size_t scan_cgroup(const char* dir, ProcEntry* out, std::size_t cap, const char* marker = nullptr,
                        bool marker_prefix = false);

// Kills every process of the cgroup folder `dir` (cgroup.kill, or its members one by one
// where the kernel lacks it) until it is empty or a bound passes. Async-signal-safe.
void kill_cgroup(const char* dir);

// Adds to `members` (currently `count` pids, room for `cap`) every entry of `table` that is
// `root`, is marked, belongs to one of `groups`, or has a parent already in `members`, repeating
// until nothing changes. Skips `self` and pid 1. Returns the new count.
std::size_t close_over(const ProcEntry* table, std::size_t n, pid_t root, const pid_t* groups,
                       std::size_t group_count, pid_t self, pid_t* members, std::size_t count,
                       std::size_t cap);

// Stops every member of the trees (and every process carrying `marker`, see scan_proc),
// rescans until stable, then kills them all. `table` and `members` are scratch space of
// `cap` entries each.
// With `cgroup`, only its members are looked at: every contained child and what it started
// stays there whatever session, group or parent it moved to.
void kill_trees(pid_t root, const pid_t* groups, std::size_t group_count, ProcEntry* table,
                pid_t* members, std::size_t cap, const char* marker = nullptr,
                bool marker_prefix = false, const char* cgroup = nullptr);

}  // namespace tw::platform::detail
