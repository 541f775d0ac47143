// Workspace files against plain tools on the same folders in the same run:
// - list_workspace_dir's body (read, gitignore marks, sort, cap, JSON answer) on a folder of
//   100,000 entries (1,000 folders, 99,000 files, a root .gitignore of a few rules) against
//   `ls -f` of that folder with its output to /dev/null; target within 2x.
// - list_files' scan (walk, prune, cap at 50,000, JSON answer) of a tree of 100,000 files in
//   1,000 folders (with a node_modules folder the scan prunes) against `fdfind -t f` on the
//   same tree; target within 2x. The scan stops at 50,000 files by design, so the same pair
//   also runs on a 49,000-file tree, where both sides list every file.
// Each iteration runs the reference first, then ours; the printed ratio is ours/reference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/versus.h"
#include "features/files/files.h"

namespace fs = std::filesystem;

namespace {

constexpr int kEntries = 100000;
constexpr int kFolders = 1000;
constexpr double kTarget = 2.0;
fs::path g_root;
fs::path g_tree;
constexpr int kTreeFolders = 1000;
constexpr int kTreeFilesPerFolder = 100;


void make_folder(const fs::path& root) {
  fs::create_directories(root);
  std::ofstream(root / ".gitignore") << "*.log\nbuild/\n!keep.log\n/dist\n";
  for (int i = 0; i < kFolders; ++i) fs::create_directory(root / ("Dir" + std::to_string(i)));
  for (int i = 0; i < kEntries - kFolders - 1; ++i) {
    std::string name = (i % 7 == 0 ? "Trace" : "file") + std::to_string(i) + (i % 5 == 0 ? ".log" : ".txt");
    int fd = ::open((root / name).c_str(), O_WRONLY | O_CREAT, 0644);
    ::close(fd);
  }
}

fs::path g_small_tree;

void make_tree(const fs::path& root, int folders = kTreeFolders) {
  for (int d = 0; d < folders; ++d) {
    fs::path dir = root / ("pkg" + std::to_string(d % 10)) / ("mod" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kTreeFilesPerFolder; ++f) {
      int fd = ::open((dir / ("file" + std::to_string(f) + ".ts")).c_str(), O_WRONLY | O_CREAT, 0644);
      ::close(fd);
    }
  }
  fs::create_directories(root / "node_modules/dep");
  std::ofstream(root / "node_modules/dep/index.js") << "x";
}

void list_files_versus(benchmark::State& state, const fs::path& tree, const char* what) {
  auto t = tw::bench::time_versus(
      state, "fdfind did not run", [&] { return tw::bench::time_to_devnull({"fdfind", "-t", "f", ".", tree.string()}); },
      [&] { benchmark::DoNotOptimize(tw::files::file_hits_json(tw::files::scan_workspace_files(tree)).dump()); });
  if (!t) return;
  const double ratio = t->ours / t->reference;
  state.counters["fd_ms"] = 1000 * t->reference / static_cast<double>(state.iterations());
  state.counters["ratio"] = ratio;
  std::fprintf(stderr, "list_files / fdfind -t f (%s) = %.2f (target <= %.1f: %s)\n", what, ratio, kTarget,
               ratio <= kTarget ? "met" : "NOT met");
}
void BM_ListFilesVsFd(benchmark::State& state) { list_files_versus(state, g_tree, "100,000 files, capped at 50,000"); }
void BM_ListFilesVsFdUnderCap(benchmark::State& state) { list_files_versus(state, g_small_tree, "49,000 files"); }
BENCHMARK(BM_ListFilesVsFd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_ListFilesVsFdUnderCap)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_ListDirVsLs(benchmark::State& state) {
  auto t = tw::bench::time_versus(
      state, "ls did not run", [] { return tw::bench::time_to_devnull({"ls", "-f", g_root.string()}); },
      [] { benchmark::DoNotOptimize(tw::files::dir_entries_json(tw::files::read_workspace_dir(g_root, "")).dump()); });
  if (!t) return;
  const double ratio = t->ours / t->reference;
  state.counters["ls_ms"] = 1000 * t->reference / static_cast<double>(state.iterations());
  state.counters["ratio"] = ratio;
  std::fprintf(stderr, "list_workspace_dir / ls -f (100,000 entries) = %.2f (target <= %.1f: %s)\n", ratio, kTarget,
               ratio <= kTarget ? "met" : "NOT met");
}
BENCHMARK(BM_ListDirVsLs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/tw_files_bench_XXXXXX";
  const fs::path tmp = ::mkdtemp(tmpl);
  g_root = tmp / "wide";
  make_folder(g_root);
  g_tree = tmp / "tree";
  make_tree(g_tree);
  g_small_tree = tmp / "small_tree";
  make_tree(g_small_tree, 490);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
