// What the whole app costs in memory with its window open: the program and every process
// it started (WebKit's web and network processes, their sandbox helpers), each as PSS, so
// that shared libraries count once across them. Runs the real program under Xvfb, waits
// until the page has loaded and the total has stopped moving, and prints the processes,
// the total and the target.
//
// Usage: window_memory_bench [settle_seconds] [tasks]   (defaults 30 and 0: the longest wait
//        for the page to connect and the total to hold still; with tasks, the one workspace
//        the page opens on holds that many, to see what the front end's stores cost)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/tasks.h"
#include "store/store.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr double kTargetMb = 300.0;

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, int out_fd, const char* err_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& kv : env_text) envp.push_back(kv.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Every process below `root`, by its parent links in /proc.
std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(d);
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (auto& [pid, pp] : parent)
      if (pp == out[i]) out.push_back(pid);
  return out;
}

struct Usage {
  std::string name;
  double pss_mb = 0, anon_mb = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, u.name);
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double kb;
  std::string unit;
  std::string line;
  while (std::getline(rollup, line)) {
    std::istringstream in(line);
    if (!(in >> key >> kb)) continue;
    if (key == "Pss:") u.pss_mb = kb / 1024;
    if (key == "Pss_Anon:") u.anon_mb = kb / 1024;
  }
  return u;
}

double total_of(const std::vector<Usage>& all) {
  double t = 0;
  for (auto& u : all) t += u.pss_mb;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int settle = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  const int tasks = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  char tmpl[] = "/tmp/tw-window-memory-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  for (const char* sub : {"home", "data", "config", "state", "run"}) fs::create_directories(root / sub);
  fs::permissions(root / "run", fs::perms::owner_all);
  const std::string err = (root / "stderr.txt").string();
  if (tasks > 0) {
    const fs::path data = root / "data/com.tarnwheel.desktop";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    fs::create_directories(root / "home/project");
    // Nothing sealed is written here, so the store's sealer is never asked.
    tw::store::Sealer plain{[](std::string_view s) { return std::string(s); },
                            [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
    auto h = tw::store::StoreHandle::open(data / "tarnwheel.db", {plain, {}});
    auto c = h.lock();
    int64_t ws = tw::store::upsert_workspace(*c, "project", (root / "home/project").string(), false).id;
    tw::bench::fill(*c, ws, tasks);
  }
  pid_t xvfb = -1, app = -1;
  int code = 0;
  try {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
                 env, -1, err.c_str());
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 15000) <= 0) throw std::runtime_error("Xvfb did not start");
    char buf[32] = {};
    if (read(fds[0], buf, sizeof buf - 1) <= 0) throw std::runtime_error("Xvfb named no display");
    close(fds[0]);

    std::vector<std::string> app_env;
    for (auto& kv : env) {
      const std::string name = kv.substr(0, kv.find('='));
      if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "HOME" || name.rfind("XDG_", 0) == 0) continue;
      app_env.push_back(kv);
    }
    for (std::string kv : {"DISPLAY=:" + std::to_string(std::atoi(buf)), "HOME=" + (root / "home").string(),
                           "XDG_DATA_HOME=" + (root / "data").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
                           "XDG_STATE_HOME=" + (root / "state").string(), "XDG_RUNTIME_DIR=" + (root / "run").string()})
      app_env.push_back(kv);
    app = spawn({TW_BENCH_PROGRAM}, app_env, -1, err.c_str());

    // Settled: the page has connected, the total held within 1% over 3 s, and WebKit has
    // had time to check its memory twice (it polls every 5 s).
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    std::vector<double> totals;
    std::vector<Usage> last;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      last.clear();
      for (pid_t pid : tree_of(app)) last.push_back(usage_of(pid));
      std::ifstream log(err);
      std::stringstream text;
      text << log.rdbuf();
      const bool connected = text.str().find("[shell] page connected") != std::string::npos;
      totals.push_back(total_of(last));
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      bool still = totals.size() >= 7;
      for (size_t i = totals.size() >= 7 ? totals.size() - 7 : 0; still && i < totals.size(); ++i)
        still = std::abs(totals[i] - totals.back()) <= totals.back() * 0.01;
      if ((connected && still && secs >= 12) || secs >= settle) break;
    }
    std::printf("window memory under Xvfb (PSS, MB), %d tasks in the workspace:\n", tasks);
    for (auto& u : last)
      if (u.pss_mb > 0) std::printf("  %-22s %7.1f   (anonymous %6.1f)\n", u.name.c_str(), u.pss_mb, u.anon_mb);
    const double total = total_of(last);
    std::printf("total %.1f MB   target < %.0f MB: %s\n", total, kTargetMb, total < kTargetMb ? "met" : "NOT met");
    if (total >= kTargetMb) code = 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window_memory_bench: %s\n", e.what());
    code = 1;
  }
  end(app);
  end(xvfb);
  fs::remove_all(root);
  return code;
}
