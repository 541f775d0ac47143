// Timing against a reference tool in the same run, so that a ratio does not depend on how
// busy or fast the machine is.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools.h"

namespace tw::bench {

struct VersusTotals {
  double reference = 0;  // seconds over all iterations
  double ours = 0;
};

// Each iteration runs the reference once (it answers its seconds, or less than zero when
// it could not run) and then ours, whose time is the iteration's. None, with the benchmark
// skipped with `failure`, when the reference did not run.
template <class Reference, class Ours>
std::optional<VersusTotals> time_versus(benchmark::State& state, const char* failure, Reference&& reference,
                                        Ours&& ours) {
  VersusTotals totals;
  for (auto _ : state) {
    double ref = reference();
    if (ref < 0) {
      state.SkipWithError(failure);
      return std::nullopt;
    }
    auto start = std::chrono::steady_clock::now();
    ours();
    double own = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(own);
    totals.reference += ref;
    totals.ours += own;
  }
  return totals;
}

// Seconds `jq -c . FILE` takes with its output to /dev/null, or -1 when it fails: the
// reference the mapping benchmarks are timed against.
inline double time_jq_compact(const std::filesystem::path& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string name = file.string();
  char* argv[] = {const_cast<char*>("jq"), const_cast<char*>("-c"), const_cast<char*>("."), name.data(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "jq", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tw::bench
