// The real program under a benchmark: started headless with its standard output read for
// the page URL (port and secret), its standard error sent to a file, ended with SIGTERM.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace tw::bench
