// The workspace panel's git reads against plain git on the same repository in the same run:
// - scan_git_status of a 50,000-file repository with 100 changes (60 edited, 20 deleted,
//   20 new files) against `git status --porcelain=v2`; target within 1.2x.
// Each iteration runs the reference first, then ours; the printed ratio is ours/reference.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/versus.h"
#include "git/git.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;  // 50,000 files
constexpr double kTarget = 1.2;

fs::path g_status_repo;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Seconds of one `git <args>` run in `repo`, or -1 when it failed.
double time_git(const fs::path& repo, std::vector<std::string> args) {
  tw::platform::SpawnOptions o;
  o.program = "git";
  o.args = std::move(args);
  o.cwd = repo;
  o.env.set("LC_ALL", "C");
  const auto start = std::chrono::steady_clock::now();
  auto r = tw::platform::run_to_completion(std::move(o), std::chrono::minutes(5), {}, std::size_t{1} << 30);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r.status.success() ? s : -1;
}

fs::path make_status_repo(const fs::path& root) {
  const fs::path repo = root / "status";
  const std::string body(200, 'x');
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = repo / ("dir" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      write(dir / ("file" + std::to_string(f) + ".txt"), "line " + std::to_string(f) + "\n" + body + "\n");
    }
  }
  tw::git::run_git(repo, {"init", "-q", "-b", "main"});
  tw::git::run_git(repo, {"add", "-A"});
  tw::git::run_git(repo, {"commit", "-q", "-m", "base"});
  const int stride = kFolders * kFilesPerFolder / 100;
  for (int k = 0; k < 100; ++k) {
    const int i = k * stride + 3;
    const fs::path p = repo / ("dir" + std::to_string(i / kFilesPerFolder)) /
                       ("file" + std::to_string(i % kFilesPerFolder) + ".txt");
    if (k < 60) {
      write(p, "edited\n");
    } else if (k < 80) {
      fs::remove(p);
    } else {
      write(p.parent_path() / ("new" + std::to_string(k) + ".txt"), "new\nfile\n");
    }
  }
  // Both sides start from a refreshed index, as in a repository the user works in.
  time_git(repo, {"status", "--porcelain=v2"});
  return repo;
}

void BM_ScanVsGitStatus(benchmark::State& state) {
  auto t = tw::bench::time_versus(
      state, "git status did not run", [] { return time_git(g_status_repo, {"status", "--porcelain=v2"}); },
      [] { benchmark::DoNotOptimize(tw::git::scan_git_status(g_status_repo)); });
  if (!t) return;
  const double ratio = t->ours / t->reference;
  state.counters["git_status_ms"] = 1000 * t->reference / static_cast<double>(state.iterations());
  state.counters["ratio"] = ratio;
  std::fprintf(stderr, "scan_git_status / git status --porcelain=v2 = %.2f (target <= %.1f: %s)\n", ratio,
               kTarget, ratio <= kTarget ? "met" : "NOT met");
}
BENCHMARK(BM_ScanVsGitStatus)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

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
  char tmpl[] = "/tmp/tw_git_bench_XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  g_status_repo = make_status_repo(root);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
