// Allocation-free walking of /proc, shared by the tree kill and by the guardian process,
// which runs after fork() in a process that may have had other threads and so may call
// only async-signal-safe functions.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/platform.h"

namespace tw::platform::detail {

// Whether one entry of /proc/<pid>/environ is `needle` (with `prefix`: starts with it).
// False when the file cannot be read (another user's process, a zombie).
bool environ_has(const char* pid_text, const char* needle, bool prefix);

// Fills `out` with up to `cap` entries of /proc; returns how many. 0 when /proc is not
// readable. With a `marker` ("NAME=value"), an entry is `marked` when its environment
// holds that entry (with `marker_prefix`: an entry that starts with it).
std::size_t scan_proc(ProcEntry* out, std::size_t cap, const char* marker = nullptr,
                      bool marker_prefix = false);

// Adds to `members` (currently `count` pids, room for `cap`) every entry of `table` that is
// `root`, is marked, belongs to one of `groups`, or has a parent already in `members`, repeating
// until nothing changes. Skips `self` and pid 1. Returns the new count.
std::size_t close_over(const ProcEntry* table, std::size_t n, pid_t root, const pid_t* groups,
                       std::size_t group_count, pid_t self, pid_t* members, std::size_t count,
                       std::size_t cap);

// Stops every member of the trees (and every process carrying `marker`, see scan_proc),
// rescans until stable, then kills them all. `table` and `members` are scratch space of
// `cap` entries each.
void kill_trees(pid_t root, const pid_t* groups, std::size_t group_count, ProcEntry* table,
                pid_t* members, std::size_t cap, const char* marker = nullptr,
                bool marker_prefix = false);

}  // namespace tw::platform::detail
