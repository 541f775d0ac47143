// PyYAML, the reader Hermes itself uses, run on a file a test wrote: what a YAML writer
// wrote must read back, types included, the way Hermes will read it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::testkit {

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
inline std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// repr() of yaml.safe_load of the file, without the top-level keys in `drop`: repr shows
// both the values and their Python types (True and 'yes', 493 and '0755').
inline std::string py_repr(const std::filesystem::path& file, const std::vector<std::string>& drop = {}) {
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

// yaml.safe_load of the file as JSON, with what JSON cannot hold (dates) as its str();
// a discarded value when python fails.
inline nlohmann::json py_json(const std::filesystem::path& file) {
  std::string out = run_capture({python(), "-c",
                                 "import sys, yaml, json\n"
                                 "print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding='utf-8')), default=str))\n",
                                 file.string()});
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace tw::testkit
