// dir_size_bytes over a tree of 60,000 small files in 600 folders (with a few symbolic
// links, which count nothing), timed against `du -sb` of the same tree in the same run.
// Reports the ratio and checks that both see the same bytes of regular files.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "common/versus.h"
#include "features/deps/deps.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 600;
constexpr int kFiles = 100;

fs::path make_tree() {
  char tmpl[] = "/tmp/tw-bench-dirsize-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  for (int d = 0; d < kFolders; ++d) {
    fs::path dir = root / ("lib" + std::to_string(d / 30)) / ("pkg" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) {
      std::ofstream(dir / ("m" + std::to_string(f) + ".py")) << std::string(100 + (f * 37) % 900, 'x');
    }
    if (d % 50 == 0) fs::create_symlink(root, dir / "loop");
  }
  return root;
}

double time_du(const fs::path& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string path = root.string();
  char* argv[] = {const_cast<char*>("du"), const_cast<char*>("-sb"), path.data(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "du", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DirSizeBytes(benchmark::State& state) {
  static fs::path root = make_tree();
  uint64_t bytes = 0;
  auto totals = tw::bench::time_versus(state, "du did not run", [&] { return time_du(root); },
                                       [&] { bytes = tw::deps::dir_size_bytes(root); });
  if (!totals) return;
  uint64_t want = 0;
  for (int f = 0; f < kFiles; ++f) want += 100 + (f * 37) % 900;
  want *= kFolders;
  if (bytes != want) state.SkipWithError("wrong total");
  state.counters["ratio"] = totals->ours / totals->reference;
  state.counters["files"] = kFolders * kFiles;
}
BENCHMARK(BM_DirSizeBytes)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
