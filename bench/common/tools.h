// Reference tools timed the way a user runs them: output thrown away, wall time kept.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tw::bench {

// One run of a tool: its wall seconds as this process saw it and its own CPU seconds (user
// and system, its threads' included, from the kernel's account); the wall is below zero when
// it could not run or exited above `max_ok_exit` (grep-like tools exit 1 when nothing
// matched).
struct ToolRun {
  double wall = -1;
  double cpu = 0;
};

// Runs `args` (looked up on PATH) with its standard output written to `out`.
inline ToolRun run_tool(std::vector<std::string> args, const std::string& out, int max_ok_exit = 0) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ToolRun r;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int status = 0;
  rusage use{};
  if (::wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > max_ok_exit) return r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  return r;
}

// Seconds one run of `args` takes with its output to /dev/null, or -1 when it could not run
// or exited above `max_ok_exit`.
inline double time_to_devnull(std::vector<std::string> args, int max_ok_exit = 0) {
  return run_tool(std::move(args), "/dev/null", max_ok_exit).wall;
}

}  // namespace tw::bench
