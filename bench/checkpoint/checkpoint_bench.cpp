// Capturing a turn checkpoint of a 20,000-file work tree in which 10 files changed, timed
// against `git add -A && git write-tree` with a separate index (GIT_INDEX_FILE) on the
// same tree in the same run. Prints the ratio of the two; the target is at most 1.5.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "git/checkpoint.h"
#include "git/run_git.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;  // 20,000 files
constexpr int kChanged = 10;
constexpr int kIterations = 20;
constexpr double kTarget = 1.5;

struct Tree {
  fs::path root;
  fs::path work;
  fs::path git_dir;
  fs::path baseline_index;
  int round = 0;
};

Tree* g_tree = nullptr;

fs::path file_path(const fs::path& work, int i) {
  return work / ("dir" + std::to_string(i / kFilesPerFolder)) /
         ("file" + std::to_string(i % kFilesPerFolder) + ".txt");
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The same 10 files, spread over the tree, get new content each round.
void change_ten_files(Tree& t) {
  ++t.round;
  for (int k = 0; k < kChanged; ++k) {
    const int i = k * (kFolders * kFilesPerFolder / kChanged) + 7;
    write(file_path(t.work, i), "changed in round " + std::to_string(t.round) + "\n");
  }
}

std::string baseline_git(const Tree& t, std::vector<std::string> args) {
  tw::platform::SpawnOptions o;
  o.program = "git";
  o.args = std::move(args);
  o.cwd = t.work;
  o.env.set("LC_ALL", "C");
  o.env.set("GIT_INDEX_FILE", t.baseline_index.string());
  auto r = tw::platform::run_to_completion(std::move(o), std::chrono::minutes(10));
  if (!r.status.success()) {
    std::fprintf(stderr, "baseline git failed: %s\n", r.err.c_str());
    std::exit(1);
  }
  return r.out;
}

void baseline_snapshot(const Tree& t) {
  baseline_git(t, {"add", "-A"});
  baseline_git(t, {"write-tree"});
}

Tree make_tree() {
  Tree t;
  char tmpl[] = "/tmp/tw_checkpoint_bench_XXXXXX";
  t.root = ::mkdtemp(tmpl);
  t.work = t.root / "work";
  for (int d = 0; d < kFolders; ++d) fs::create_directories(t.work / ("dir" + std::to_string(d)));
  std::string body(120, 'x');
  for (int i = 0; i < kFolders * kFilesPerFolder; ++i) {
    write(file_path(t.work, i), "file " + std::to_string(i) + "\n" + body + "\n");
  }
  tw::git::run_git(t.work, {"init", "-q"});
  t.git_dir = tw::git::checkpoint_git_dir(t.root / "data", 1);
  t.baseline_index = t.root / "baseline.index";
  // Both sides start from a warm index, as a task's store does after its first turn.
  tw::git::capture_turn_checkpoint(t.git_dir, t.work, 0);
  baseline_snapshot(t);
  return t;
}

void BM_CaptureCheckpoint(benchmark::State& state) {
  Tree& t = *g_tree;
  uint32_t ordinal = 1;
  for (auto _ : state) {
    state.PauseTiming();
    change_ten_files(t);
    state.ResumeTiming();
    tw::git::capture_turn_checkpoint(t.git_dir, t.work, ordinal++ % 50);
  }
}

void BM_GitAddWriteTree(benchmark::State& state) {
  Tree& t = *g_tree;
  for (auto _ : state) {
    state.PauseTiming();
    change_ten_files(t);
    state.ResumeTiming();
    baseline_snapshot(t);
  }
}

BENCHMARK(BM_GitAddWriteTree)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureCheckpoint)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitAddWriteTree)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureCheckpoint)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the mean real time per benchmark beside the usual console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto& [sum, n] = times_[r.run_name.function_name];
      sum += r.GetAdjustedRealTime();
      ++n;
    }
  }
  double mean(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() || it->second.second == 0 ? 0 : it->second.first / it->second.second;
  }

 private:
  std::map<std::string, std::pair<double, int>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Measure git itself, not the developer's configuration.
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "bench", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "bench", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
  benchmark::Initialize(&argc, argv);
  Tree tree = make_tree();
  g_tree = &tree;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double capture = reporter.mean("BM_CaptureCheckpoint");
  const double baseline = reporter.mean("BM_GitAddWriteTree");
  if (capture > 0 && baseline > 0) {
    const double ratio = capture / baseline;
    std::printf("checkpoint capture / (git add -A && git write-tree): %.2f (target <= %.1f: %s)\n",
                ratio, kTarget, ratio <= kTarget ? "met" : "NOT met");
  }
  std::error_code ec;
  fs::remove_all(tree.root, ec);
  return 0;
}
