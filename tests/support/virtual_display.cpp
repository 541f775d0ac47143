#include "support/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace tw::testing {

bool VirtualDisplay::available() {
  return std::filesystem::exists("/usr/bin/Xvfb");
}

VirtualDisplay::VirtualDisplay(const std::string& screen) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // Xvfb writes the number of the display it took to this descriptor once it listens. It
  // must not reset when its last client leaves: a test's next window would find it away.
  std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                   "-screen",   "0",          screen,
                                   "-nolisten", "tcp",        "-noreset"};
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char buf[32] = {};
  if (pid_ > 0 && poll(&p, 1, 15000) > 0 && read(fds[0], buf, sizeof buf - 1) > 0) {
    name_ = ":" + std::to_string(std::atoi(buf));
  }
  close(fds[0]);
}

VirtualDisplay::~VirtualDisplay() {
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
