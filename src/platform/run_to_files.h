// Running a program to its end with its output going straight into files the caller
// holds, for output nobody needs to read while the program runs (the caller reads the
// files once afterwards). Kept out of process.h so its many includers do not rebuild.
#pragma once

#include <chrono>

#include "platform/process.h"

namespace tw::platform {

// As run_to_completion, with standard output and standard error written to `out_fd` and
// `err_fd` (a descriptor below 0 leaves that stream to the options' mode; stdin follows
// the options, with nothing written to it). On time-out the whole process tree is killed
// and reaped and `timed_out` is set; `out` and `err` of the answer stay empty.
RunOutput run_to_files(const SpawnOptions& options, std::chrono::milliseconds timeout, int out_fd, int err_fd);

}  // namespace tw::platform
