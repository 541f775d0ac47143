// A D-Bus session bus of a test's own, for programs that talk to the desktop's services.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tw::testing {

// A session bus of its own: dbus-run-session runs a shell that prints the bus address and
// waits on its standard input; closing that ends the shell, and with it the bus. Its socket
// is made in the test's temporary folder (the system's session configuration would put it
// in /tmp, which a test may not write).
class PrivateBus {
 public:
  PrivateBus() {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    config_ = folder / ("tw-bus-" + std::to_string(getpid()) + "-" + std::to_string(next_serial()) +
                        ".conf");
    {
      std::ofstream conf(config_);
      conf
          << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n  <type>session</type>\n  <keep_umask/>\n"
             "  <listen>unix:dir="
          << folder.string()
          << "</listen>\n  <auth>EXTERNAL</auth>\n  <standard_session_servicedirs/>\n"
             "  <policy context=\"default\">\n    <allow send_destination=\"*\" "
             "eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    }
    const std::string config_arg = "--config-file=" + config_.string();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("dbus-run-session", "dbus-run-session", config_arg.c_str(), "--", "sh", "-c",
             "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    address_ = line;
  }
  ~PrivateBus() {
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::error_code ec;
    std::filesystem::remove(config_, ec);
  }
  const std::string& address() const { return address_; }

 private:
  static int next_serial() {
    static std::atomic<int> serial{0};
    return ++serial;
  }

  std::filesystem::path config_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
};

}  // namespace tw::testing
