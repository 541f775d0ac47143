// What the program costs while nobody uses it: over a quiet window (60 s by default) the
// CPU time of the program and its direct children (a terminal's shell), as a share of one
// core, and their wake-ups per second (context switches of all their threads), first with
// no workspace open, then with a git workspace open and its panel refreshed once, then
// with one terminal open in it as well (a child of ours running: nothing may look at the
// process table on a timer meanwhile). The anchor is a `sleep` process measured the same
// way in the same run. Targets: under 0.1% of a core (under 0.05% with the terminal), under
// 1 wake-up/s.
//
// Usage: idle_bench [--seconds=60] [--program=PATH]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/measure.h"
#include "common/program.h"

namespace fs = std::filesystem;

namespace {

struct Cost {
  double cpu_s = 0;         // user + system
  unsigned long wakes = 0;  // voluntary + involuntary context switches
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned long status_field(const std::string& status, const std::string& name) {
  const auto at = status.find(name + ":");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + name.size() + 1));
}

// Every thread of `pid`, and of its direct children (the guardian, a shell) when asked.
Cost cost_of(pid_t pid, bool with_children) {
  Cost c;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<pid_t> pids{pid};
  if (with_children) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_text(e.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == pid) pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  for (pid_t p : pids) {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      const std::string stat = read_text(t.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string field;
      // Fields after the name: state(3) ... utime(14) stime(15).
      for (int i = 3; i <= 13; ++i) rest >> field;
      unsigned long utime = 0, stime = 0;
      rest >> utime >> stime;
      c.cpu_s += static_cast<double>(utime + stime) / tick;
      const std::string status = read_text(t.path() / "status");
      c.wakes += status_field(status, "voluntary_ctxt_switches") + status_field(status, "nonvoluntary_ctxt_switches");
    }
  }
  return c;
}

struct Figures {
  double core_percent;
  double wakes_per_s;
};

Figures measure(pid_t pid, bool with_children, int seconds) {
  const Cost before = cost_of(pid, with_children);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Cost after = cost_of(pid, with_children);
  return {100.0 * (after.cpu_s - before.cpu_s) / seconds,
          static_cast<double>(after.wakes - before.wakes) / seconds};
}

void report(const char* what, const Figures& f) {
  std::printf("%-34s cpu %.3f%% of a core  wake-ups %.2f/s\n", what, f.core_percent, f.wakes_per_s);
}

double loadavg() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = std::stoi(tw::bench::flag(argc, argv, "seconds", "60"));
  tw::bench::BenchHome home("idle");
  home.plain_git();
  bool within = true;
  const std::string program = tw::bench::flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int rc = tw::bench::run_against_program("idle_bench", program, home, [&](const auto& running, auto& page) {
    std::printf("idle over %d s, load %.2f at start\n", seconds, loadavg());
    // The anchor: a process that does nothing, read the same way.
    pid_t sleeper = 0;
    const std::string length = std::to_string(3 * seconds + 30);
    char* sleep_argv[] = {const_cast<char*>("sleep"), const_cast<char*>(length.c_str()), nullptr};
    if (posix_spawnp(&sleeper, "sleep", nullptr, nullptr, sleep_argv, environ) != 0) throw std::runtime_error("sleep");
    // Let start-up work (the example workspace, first scans) settle.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const Figures anchor = measure(sleeper, false, seconds);
    report("anchor (sleep)", anchor);
    const Figures bare = measure(running.pid, true, seconds);
    report("program, no workspace open", bare);

    const fs::path project = home / "project";
    std::ofstream(project / "README.md") << "idle\n";
    for (const char* cmd : {"git init -q", "git add -A", "git commit -q -m first"}) {
      const std::string line = "cd '" + project.string() + "' && " + cmd;
      if (std::system(line.c_str()) != 0) throw std::runtime_error(line);
    }
    const auto ws = page.call("open_workspace", {{"path", project.string()}});
    page.call("git_refresh", {{"workspaceId", ws["id"]}});
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const Figures open = measure(running.pid, true, seconds);
    report("program, one workspace open", open);
    page.call("terminal_spawn", {{"wsId", ws["id"]}, {"cwd", project.string()}, {"cols", 80}, {"rows", 24}});
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const Figures terminal = measure(running.pid, true, seconds);
    report("program, one terminal open", terminal);
    kill(sleeper, SIGTERM);
    waitpid(sleeper, nullptr, 0);
    std::printf("load %.2f at end\n", loadavg());
    within = bare.core_percent < 0.1 && open.core_percent < 0.1 && bare.wakes_per_s < 1 && open.wakes_per_s < 1 &&
             terminal.core_percent < 0.05 && terminal.wakes_per_s < 1;
    std::printf("targets (< 0.1%% of a core, < 0.05%% with a terminal, < 1 wake-up/s): %s\n", within ? "met" : "missed");
  });
  return rc != 0 ? rc : (within ? 0 : 2);
}
