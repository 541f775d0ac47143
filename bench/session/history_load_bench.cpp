// Loading the history of a large generated transcript, as a ratio to
// `jq -c . FILE >/dev/null` on the same file in the same run, and the peak memory of a
// load in a fresh process as a multiple of the file size.
//
//   session_history_bench [--size-mb=N] [google benchmark flags]
//
// Targets: speedup (jq time / load time) at least 3, peak_rss_x below 3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "../common/transcript.h"
#include "../common/versus.h"
#include "drivers/claude/claude.h"
#include "session/history_entry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tw::session::serialize_history;
using tw::bench::generate;

fs::path g_file;
size_t g_file_size = 0;

// The generated transcript lives where Claude Code would keep session "bench" of the
// folder /bench, under a private HOME, so the load below is the real load_history path.
constexpr char kCwd[] = "/bench";
constexpr char kSession[] = "bench";

// What load_history does for a Claude Code task: find, read and parse the transcript
// (with its sidecar and sub-agent folder), then write the answer.
size_t load_once() {
  auto entries = tw::session::read_claude_session_history(false, kCwd, kSession, {});
  std::string answer = serialize_history(entries);
  return answer.size();
}

double run_child(const std::vector<std::string>& args, long* max_rss_kb, const char* stdout_path) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_path) posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  posix_spawn_file_actions_destroy(&actions);
  if (max_rss_kb) *max_rss_kb = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LoadHistory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(load_once());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_file_size));
}
BENCHMARK(BM_LoadHistory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One jq run and one load per iteration; the reported time is the load's.
void BM_LoadHistoryVsJq(benchmark::State& state) {
  auto t = tw::bench::time_versus(
      state, "jq did not run", [] { return run_child({"jq", "-c", ".", g_file.string()}, nullptr, "/dev/null"); },
      [] { benchmark::DoNotOptimize(load_once()); });
  if (!t) return;
  long rss_kb = 0;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  run_child({self, "--load-once"}, &rss_kb, nullptr);
  state.counters["file_mb"] = static_cast<double>(g_file_size) / 1e6;
  state.counters["jq_s"] = t->reference / static_cast<double>(state.iterations());
  state.counters["speedup"] = t->reference / t->ours;
  state.counters["peak_rss_x"] = static_cast<double>(rss_kb) * 1024.0 / static_cast<double>(g_file_size);
}
BENCHMARK(BM_LoadHistoryVsJq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  size_t size_mb = 100;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--load-once") return load_once() > 0 ? 0 : 1;  // HOME is inherited
    if (a.rfind("--size-mb=", 0) == 0) {
      size_mb = std::stoul(a.substr(10));
      continue;
    }
    rest.push_back(argv[i]);
  }
  fs::path home = fs::temp_directory_path() / ("tw-session-bench-home-" + std::to_string(size_mb));
  ::setenv("HOME", home.c_str(), 1);
  g_file = tw::session::claude_session_transcript_path(false, kCwd, kSession);
  fs::create_directories(g_file.parent_path());
  if (!fs::exists(g_file) || fs::file_size(g_file) < size_mb * 1000 * 1000) generate(g_file, size_mb * 1000 * 1000);
  g_file_size = fs::file_size(g_file);
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
