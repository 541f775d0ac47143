// What the file-listing benchmarks share: their `--name=value` arguments, the reference
// read of the same files by `find … -exec cat`, and the median (the program and its
// private folders come from program.h).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "measure.h"

extern char** environ;

namespace tw::bench {

// Wall time in ms of `find <dirs> -name '*.md' -exec cat {} +` with its output to
// /dev/null, or -1 when it could not run or failed.
inline double find_cat_markdown_ms(const std::vector<std::filesystem::path>& dirs) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"find"};
  for (const auto& d : dirs) args.push_back(d.string());
  for (const char* a : {"-name", "*.md", "-exec", "cat", "{}", "+"}) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "find", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tw::bench
