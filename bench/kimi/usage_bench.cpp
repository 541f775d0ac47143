// read_last_kimi_usage on a 50 MB main wire log whose last usage record sits 1 MB before
// the end (a long answer streamed after it), against `tac FILE | grep -m1 usage.record`
// over the same file in the same run.
//
//   kimi_usage_bench [--mb=N] [google benchmark flags]
//
// Target: within 2× of the shell pipeline (ratio = ours / tac time at most 2).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "../common/versus.h"
#include "drivers/kimi/kimi.h"

namespace {

namespace fs = std::filesystem;

fs::path g_dir;
fs::path g_file;

bool build_file(size_t mb) {
  g_dir = fs::temp_directory_path() / ("tw-kimi-bench-" + std::to_string(::getpid()));
  g_file = g_dir / "agents" / "main" / "wire.jsonl";
  fs::create_directories(g_file.parent_path());
  std::ofstream out(g_file, std::ios::binary);
  const std::string chunk =
      R"({"type":"context.append_loop_event","event":{"type":"content.part","part":{"type":"text","text":"Some streamed words of a long answer, as Kimi Code writes them one part at a time."}}})"
      "\n";
  const std::string usage =
      R"({"type":"usage.record","usage":{"inputOther":1200,"inputCacheCreation":0,"inputCacheRead":30000,"output":800}})"
      "\n";
  const size_t total = mb << 20, tail = 1u << 20;
  size_t written = 0;
  for (size_t i = 0; written + tail < total; ++i) {
    const std::string& line = i % 50 == 49 ? usage : chunk;
    out << line;
    written += line.size();
  }
  out << usage;
  for (written = 0; written < tail; written += chunk.size()) out << chunk;
  return static_cast<bool>(out);
}

double run_tac() {
  std::string cmd = "tac '" + g_file.string() + "' | grep -m1 usage.record >/dev/null";
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  if (rc != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LastUsageVsTac(benchmark::State& state) {
  auto t = tw::bench::time_versus(state, "tac | grep did not run", run_tac, [] {
    auto u = tw::kimi::read_last_kimi_usage(g_dir);
    if (!u || u->output_tokens != 800) std::abort();
    benchmark::DoNotOptimize(u);
  });
  if (!t) return;
  state.counters["file_mb"] = static_cast<double>(fs::file_size(g_file)) / (1 << 20);
  state.counters["tac_ms"] = 1000 * t->reference / static_cast<double>(state.iterations());
  state.counters["ratio"] = t->ours / t->reference;
}
BENCHMARK(BM_LastUsageVsTac)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 50;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--mb=", 0) == 0)
      mb = std::stoul(a.substr(5));
    else
      rest.push_back(argv[i]);
  }
  if (!build_file(mb)) return 1;
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
