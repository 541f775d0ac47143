// Starts the real program in a private set of XDG folders and HOME, for integration tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/ws_client.h"

namespace tw::testing {

// How a process ended, from waitpid's status: "exited with status 1", "was killed by signal 9".
std::string describe_exit(int status);
// How the child `pid` ended (a wait status) without reaping it, so that neither its pid nor
// its process group's can be another's yet; nothing while it runs.
std::optional<int> exit_status_of(pid_t pid);

// The last `lines` lines of `text`, for a failure message ("(nothing)" for none).
std::string tail_of(const std::string& text, size_t lines = 40);
// The first line a child writes to `fd`, newline included, read until `limit`; shorter when
// the child closed its end first, which `*closed` then tells.
std::string read_first_line(int fd, std::chrono::milliseconds limit, bool* closed = nullptr);

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The environment a test program runs in: HOME and every XDG folder under `root`.
std::map<std::string, std::string> isolated_env(const std::filesystem::path& root);

// A running tarnwheel --headless. The destructor sends SIGTERM and waits.
class Program {
 public:
  Program(const std::filesystem::path& root, std::vector<std::string> extra_args = {},
          std::map<std::string, std::string> extra_env = {});
  ~Program();

  const std::string& url() const { return url_; }
  unsigned short port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }
  // Ends with SIGTERM and returns the exit status (as from waitpid).
  int terminate();
  // Waits for the program to end by itself; its status, or nothing by the deadline.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  // Everything written to stderr so far.
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::string url_, token_;
  unsigned short port_ = 0;
  std::filesystem::path stderr_path_;
};

// The options with which the program's own window page connects to the program listening
// on `port` with the launch secret `token`; a failed call adds `diagnostics`.
WsClient::Options page_options(unsigned short port, const std::string& token,
                               std::function<std::string()> diagnostics);
// The same for a headless program, with its stderr.
WsClient::Options window_options(const Program& program);

// Runs the program to completion (e.g. a second launch) and returns its exit status; what
// it wrote to standard error goes to `*err` when given.
int run_program(const std::filesystem::path& root, std::vector<std::string> args,
                std::chrono::seconds timeout = std::chrono::seconds(20), std::string* err = nullptr);

}  // namespace tw::testing
