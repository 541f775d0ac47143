// Helpers of the Hermes room tests: a private HOME with a Hermes home in it, and PyYAML
// (the reader Hermes itself uses) run on the files the tests write.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testkit.h"

namespace tw::hermes::testing {

namespace fs = std::filesystem;

// Runs argv and answers its standard output; `ok` tells whether it exited 0.
inline std::string run_capture(std::vector<std::string> argv, bool* ok = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (ok) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// Debian's python3 with python3-yaml, else whatever python3 PATH gives.
inline std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// repr() of yaml.safe_load of the file, without the top-level keys in `drop`: repr shows
// both the values and their Python types (True and 'yes', 493 and '0755').
inline std::string py_repr(const fs::path& file, const std::vector<std::string>& drop = {}) {
  std::vector<std::string> argv = {python(), "-c",
                                   "import sys, yaml\n"
                                   "d = yaml.safe_load(open(sys.argv[1], encoding='utf-8'))\n"
                                   "for k in sys.argv[2:]:\n"
                                   "    d.pop(k, None)\n"
                                   "print(repr(d))\n",
                                   file.string()};
  argv.insert(argv.end(), drop.begin(), drop.end());
  bool ok = false;
  std::string out = run_capture(argv, &ok);
  return ok ? out : "<python failed>";
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// HOME points into a fresh folder for the test's life, so ~/.hermes is the test's own.
class HermesHome {
 public:
  HermesHome() : env_("HOME", dir_.path().string()) {}
  fs::path home() const { return dir_.path() / ".hermes"; }
  fs::path config() const { return home() / "config.yaml"; }
  fs::path backup() const { return home() / "config.yaml.bak"; }
  fs::path env() const { return home() / ".env"; }

 private:
  testkit::TempDir dir_{"tw-hermes"};
  testkit::ScopedEnv env_;
};

}  // namespace tw::hermes::testing
