#include "support/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/program.h"

namespace tw::testing {

bool VirtualDisplay::available() {
  return std::filesystem::exists("/usr/bin/Xvfb");
}

VirtualDisplay::VirtualDisplay(const std::string& screen) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // Xvfb writes the number of the display it took to this descriptor once it listens. It
  // must not reset when its last client leaves: a test's next window would find it away.
  std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                   "-screen",   "0",          screen,
                                   "-nolisten", "tcp",        "-noreset"};
  std::string log = (std::filesystem::temp_directory_path() / "tw-xvfb-XXXXXX").string();
  const int log_fd = mkstemp(log.data());
  if (log_fd >= 0) log_ = log;
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    fcntl(fds[1], F_SETFD, 0);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(log_fd >= 0 ? log_fd : devnull, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (log_fd >= 0) close(log_fd);
  // The number and its newline come in two writes, and Xvfb gives up when the second finds
  // the pipe closed: the whole line is read before it is.
  const std::string line = pid_ > 0 ? read_first_line(fds[0], std::chrono::seconds(60)) : "";
  if (line.find('\n') != std::string::npos) name_ = ":" + std::to_string(std::atoi(line.c_str()));
  close(fds[0]);
}

std::string VirtualDisplay::state() const {
  const std::string server = "Xvfb of " + (name_.empty() ? std::string("no display") : name_);
  if (pid_ <= 0) return server + " did not start";
  if (auto status = exit_status_of(pid_)) {
    std::ifstream in(log_);
    const std::string said(std::istreambuf_iterator<char>(in), {});
    return server + " " + describe_exit(*status) + ", saying:\n" + tail_of(said, 10);
  }
  return server + " runs";
}

VirtualDisplay::~VirtualDisplay() {
  std::error_code ec;
  if (!log_.empty()) std::filesystem::remove(log_, ec);
  if (pid_ <= 0) return;
  using namespace std::chrono_literals;
  kill(-pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 60 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(50ms);
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

}  // namespace tw::testing
