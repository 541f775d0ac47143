// The workspace panel's git reads against plain git on the same repository in the same run:
// - scan_git_status of a 50,000-file repository with 100 changes (60 edited, 20 deleted,
//   20 new files) against `git status --porcelain=v2`; target within 1.2x.
// - git_log_graph's first page and a deep page of a 20,000-commit history (with merges)
//   against `git log --graph` of the same range; target within 1.2x.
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
fs::path g_log_repo;
constexpr int kCommits = 20000;
constexpr uint32_t kPage = 200;
constexpr uint32_t kDeepSkip = 19000;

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

// 20,000 commits written with fast-import: a main line with a side branch merged every
// 50 commits, so the drawing has connectors.
fs::path make_log_repo(const fs::path& root) {
  const fs::path repo = root / "log";
  fs::create_directories(repo);
  tw::git::run_git(repo, {"init", "-q", "-b", "main"});
  std::string stream;
  int mark = 0;
  int main_tip = 0;
  const auto commit = [&](const std::string& ref, int parent, int merge, int n) {
    ++mark;
    const std::string msg = "commit " + std::to_string(n) + "\n";
    stream += "commit " + ref + "\nmark :" + std::to_string(mark) + "\n";
    stream += "author B <b@example.invalid> " + std::to_string(1700000000 + n) + " +0000\n";
    stream += "committer B <b@example.invalid> " + std::to_string(1700000000 + n) + " +0000\n";
    stream += "data " + std::to_string(msg.size()) + "\n" + msg;
    if (parent) stream += "from :" + std::to_string(parent) + "\n";
    if (merge) stream += "merge :" + std::to_string(merge) + "\n";
    stream += "M 644 inline f" + std::to_string(n % 100) + "\ndata 2\n" + std::to_string(n % 10) + "\n\n";
    return mark;
  };
  int n = 0;
  while (n < kCommits) {
    main_tip = commit("refs/heads/main", main_tip, 0, n++);
    if (n % 50 == 0 && n + 2 < kCommits) {
      const int side = commit("refs/heads/side", main_tip, 0, n++);
      main_tip = commit("refs/heads/main", main_tip, side, n++);
    }
  }
  tw::platform::SpawnOptions o;
  o.program = "git";
  o.args = {"fast-import", "--quiet"};
  o.cwd = repo;
  o.in = tw::platform::Stdio::kPipe;
  auto r = tw::platform::run_to_completion(std::move(o), std::chrono::minutes(5), stream);
  if (!r.status.success()) {
    std::fprintf(stderr, "fast-import failed: %s\n", r.err.c_str());
    std::exit(1);
  }
  return repo;
}

void log_versus(benchmark::State& state, uint32_t skip, const char* what) {
  const std::vector<std::string> reference{"log", "--all", "--graph", "--skip=" + std::to_string(skip),
                                           "--max-count=" + std::to_string(kPage),
                                           "--format=%x1e%H%x1f%h%x1f%an%x1f%ad%x1f%D%x1f%s%x1f%p",
                                           "--date=format-local:%m/%d %H:%M"};
  auto t = tw::bench::time_versus(
      state, "git log did not run", [&] { return time_git(g_log_repo, reference); },
      [&] { benchmark::DoNotOptimize(tw::git::git_log_page(g_log_repo, skip, kPage)); });
  if (!t) return;
  const double ratio = t->ours / t->reference;
  state.counters["git_log_ms"] = 1000 * t->reference / static_cast<double>(state.iterations());
  state.counters["ratio"] = ratio;
  std::fprintf(stderr, "git_log_graph %s / git log --graph = %.2f (target <= %.1f: %s)\n", what, ratio, kTarget,
               ratio <= kTarget ? "met" : "NOT met");
}

void BM_LogFirstPage(benchmark::State& state) { log_versus(state, 0, "first page"); }
void BM_LogDeepPage(benchmark::State& state) { log_versus(state, kDeepSkip, "deep page"); }
BENCHMARK(BM_LogFirstPage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_LogDeepPage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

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
  g_log_repo = make_log_repo(root);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
