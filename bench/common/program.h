// The real program under a benchmark: started headless with its standard output read for
// the page URL (port and secret), its standard error sent to a file, ended with SIGTERM.
// `BenchHome` and `run_against_program` are what most benchmarks need around it: a folder
// of their own for the program's data, and one page connected to it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ws_client.h"

extern char** environ;

namespace tw::bench {

struct Running {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string token;
};

// Starts `program --headless` in this process's environment.
inline Running start_program(const std::string& program, const std::filesystem::path& stderr_path) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--headless"), nullptr};
  Running r;
  int rc = posix_spawn(&r.pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  std::string first;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') first += c;
  close(out[0]);
  // http://127.0.0.1:<port>/?token=<secret>
  auto colon = first.find(':', 7);
  auto slash = first.find('/', colon);
  auto tok = first.find("token=");
  if (colon == std::string::npos || slash == std::string::npos || tok == std::string::npos) {
    throw std::runtime_error("the program printed no URL: " + first);
  }
  r.port = static_cast<uint16_t>(std::stoi(first.substr(colon + 1, slash - colon - 1)));
  r.token = first.substr(tok + 6);
  return r;
}

inline void stop_program(const Running& r) {
  if (r.pid <= 0) return;
  kill(r.pid, SIGTERM);
  int status = 0;
  waitpid(r.pid, &status, 0);
}

// A fresh folder under /tmp holding everything the program and the reference tools read and
// write: HOME, the XDG folders (the program's database lives under data/) and an empty
// project/. This process's environment points at it, so the program started after it and
// the tools timed against it see the same files. No display: the program runs headless.
class BenchHome {
 public:
  explicit BenchHome(const std::string& name) {
    std::string tmpl = "/tmp/tw_bench_" + name + "_XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
    root_ = tmpl;
    for (const char* d : {"home", "data", "config", "state", "cache", "run", "project"}) {
      std::filesystem::create_directories(root_ / d);
    }
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // The benchmarks read the program's memory and descriptors from /proc as its user.
    setenv("TARNWHEEL_DUMPABLE", "1", 1);
  }

  // git as it comes, without the developer's configuration, with an identity for commits.
  void plain_git() const {
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) setenv(v, "bench", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) setenv(v, "bench@example.invalid", 1);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(const std::string& rel) const { return root_ / rel; }
  std::filesystem::path log() const { return root_ / "program.stderr"; }

 private:
  std::filesystem::path root_;
};

// Runs `setup()` (the files the program should find at its start), starts `program` on
// `home`, connects one page to it and runs `body(running, page)`. Answers the exit code:
// 0 when the body ran through, 1 after printing what failed (and where the program's log
// is). The program is ended either way; the folder is removed after a run that went
// through and kept after one that failed, for its log.
template <class Setup, class Body>
int run_against_program(const char* bench, const std::string& program, const BenchHome& home, Setup&& setup,
                        Body&& body) {
  int exit_code = 0;
  Running running;
  try {
    setup();
    running = start_program(program, home.log());
    WsClient page(running.port, running.token);
    body(static_cast<const Running&>(running), page);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s (program log: %s)\n", bench, e.what(), home.log().c_str());
    exit_code = 1;
  }
  stop_program(running);
  if (exit_code == 0) {
    std::error_code ec;
    std::filesystem::remove_all(home.root(), ec);
  }
  return exit_code;
}

template <class Body>
int run_against_program(const char* bench, const std::string& program, const BenchHome& home, Body&& body) {
  return run_against_program(bench, program, home, [] {}, std::forward<Body>(body));
}

}  // namespace tw::bench
