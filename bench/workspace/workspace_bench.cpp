// The workspace panel through the running program's WebSocket, the way the window reaches
// it, each figure against a reference tool timed in the same run on the same tree:
//   - git_refresh of a 50,000-file repository with 100 changes against
//     `git status --porcelain=v2` (target: ratio at most 1.2);
//   - list_files of the same tree against `fdfind -t f -u` (target: ratio at most 1.5);
//   - a second connection calling list_workspaces in a loop during both: its p99
//     (target: under 10 ms; no command holds up another window);
//   - the program's inotify watches with 20,000 folders that git ignores in the tree
//     (target: none of them watched).
//
//   workspace_bench [--program=PATH] [--runs=N] [--ignored=N]
//
// Exits 0 once measured (targets are reported, not enforced); 1 when something could not
// be set up or a call failed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/measure.h"
#include "common/program.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

using tw::bench::flag;
using tw::bench::ms_since;
using tw::bench::percentile;

// Runs a tool in `cwd` with its output to /dev/null; its wall time in ms, or -1 on failure.
double run_tool(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  auto t0 = Steady::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = ms_since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

void must(const std::vector<std::string>& args, const fs::path& cwd) {
  if (run_tool(args, cwd) < 0) throw std::runtime_error("failed: " + args[0] + " " + args[1]);
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// 500 folders of 100 files, committed; then 60 edited, 20 deleted, 20 new files; and
// `ignored` empty folders below node_modules, which .gitignore names.
void make_repo(const fs::path& repo, int ignored) {
  const std::string body(200, 'x');
  for (int d = 0; d < 500; ++d) {
    fs::path dir = repo / ("dir" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) write(dir / ("file" + std::to_string(f) + ".txt"), std::to_string(f) + "\n" + body + "\n");
  }
  write(repo / ".gitignore", "node_modules/\n");
  must({"git", "init", "-q", "-b", "main"}, repo);
  must({"git", "add", "-A"}, repo);
  must({"git", "commit", "-q", "-m", "base"}, repo);
  for (int i = 0; i < 60; ++i) write(repo / ("dir" + std::to_string(i)) / "file0.txt", "edited\n");
  for (int i = 0; i < 20; ++i) fs::remove(repo / ("dir" + std::to_string(100 + i)) / "file1.txt");
  for (int i = 0; i < 20; ++i) write(repo / ("dir" + std::to_string(200 + i)) / "new.txt", "new\n");
  for (int i = 0; i < ignored / 2; ++i) fs::create_directories(repo / "node_modules" / ("pkg" + std::to_string(i)) / "lib");
}

size_t inotify_watches(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);) n += line.rfind("inotify wd:", 0) == 0;
  }
  return n;
}

struct Pair {
  std::vector<double> ours, reference;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int runs = std::max(3, std::atoi(flag(argc, argv, "runs", "9").c_str()));
  const int ignored = std::atoi(flag(argc, argv, "ignored", "20000").c_str());
  tw::bench::BenchHome root("workspace");
  root.plain_git();
  const fs::path repo = root / "repo";
  return tw::bench::run_against_program(
      "workspace_bench", program, root, [&] { make_repo(repo, ignored); },
      [&](const tw::bench::Running& running, tw::bench::WsClient& page) {
    const int64_t ws = page.call("open_workspace", {{"path", repo.string()}})["id"];
    // The first of each builds the watchers; the window pays it once per folder.
    Json snap = page.call("git_refresh", {{"workspaceId", ws}});
    size_t files = page.call("list_files", {{"workspaceId", ws}}).size();
    if (snap.value("dirtyCount", 0) != 100) throw std::runtime_error("unexpected snapshot: " + snap.dump().substr(0, 300));

    std::atomic<bool> done{false};
    std::vector<double> other;
    std::thread second([&] {
      tw::bench::WsClient window(running.port, running.token);
      while (!done) {
        auto t0 = Steady::now();
        window.call("list_workspaces", Json::object());
        other.push_back(ms_since(t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });

    Pair refresh, listing;
    for (int r = 0; r < runs; ++r) {
      double g = run_tool({"git", "status", "--porcelain=v2"}, repo);
      auto t0 = Steady::now();
      page.call_raw("git_refresh", {{"workspaceId", ws}});
      refresh.ours.push_back(ms_since(t0));
      double f = run_tool({"fdfind", "-t", "f", "-u"}, repo);
      t0 = Steady::now();
      page.call_raw("list_files", {{"workspaceId", ws}});
      listing.ours.push_back(ms_since(t0));
      if (g < 0 || f < 0) throw std::runtime_error("git status or fdfind failed");
      refresh.reference.push_back(g);
      listing.reference.push_back(f);
    }
    done = true;
    second.join();
    const size_t watches = inotify_watches(running.pid);

    const double gr = percentile(refresh.ours, 0.5), gs = percentile(refresh.reference, 0.5);
    const double lf = percentile(listing.ours, 0.5), fd = percentile(listing.reference, 0.5);
    const double p99 = percentile(other, 0.99);
    std::printf("50,000-file repository, 100 changes, %d ignored folders; median of %d runs\n", ignored, runs);
    std::printf("  git_refresh:                 %8.2f ms\n", gr);
    std::printf("  git status --porcelain=v2:   %8.2f ms\n", gs);
    std::printf("ratio git_refresh/git status = %.3f (target <= 1.2): %s\n", gr / gs, gr / gs <= 1.2 ? "met" : "NOT MET");
    std::printf("  list_files (%zu files):   %8.2f ms\n", files, lf);
    std::printf("  fdfind -t f -u:              %8.2f ms\n", fd);
    std::printf("ratio list_files/fdfind = %.3f (target <= 1.5): %s\n", lf / fd, lf / fd <= 1.5 ? "met" : "NOT MET");
    std::printf("second connection list_workspaces during both: %zu calls, p50 %.2f ms, p99 %.2f ms, max %.2f ms "
                "(target p99 < 10 ms): %s\n",
                other.size(), percentile(other, 0.5), p99, percentile(other, 1.0), p99 < 10 ? "met" : "NOT MET");
    // Two watchers (the repository's, the palette's) over the 501 folders git tracks, and
    // the few administrative folders the repository watcher needs.
    const size_t allowed = 2 * 501 + 50;
    std::printf("inotify watches held by the program: %zu (501 tracked folders, %d ignored; target <= %zu): %s\n",
                watches, ignored, allowed, watches <= allowed ? "met" : "NOT MET");
  });
}
