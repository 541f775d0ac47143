// Maps a ~100 MB stream of Claude Code stream-JSON output lines to display events, as a
// ratio to `jq -c . FILE >/dev/null` over the same lines in the same run.
//
//   claude_mapping_bench [--size-mb=N] [--turn=FILE] [google benchmark flags]
//
// The stream repeats a turn recorded from the real CLI (turn.jsonl: deltas, assistant
// messages, a tool call with its permission prompt, the tool result, the result line),
// with larger tool results mixed in so that line sizes vary as in a working session.
// Each line is mapped and its event written as the JSON text the window receives, which
// is the work jq's parse-and-print is compared with.
// Target: speedup (jq time / mapping time) above 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "../common/versus.h"
#include "drivers/claude/claude.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> g_lines;
size_t g_bytes = 0;
fs::path g_file;

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string big_tool_result(std::mt19937& rng, size_t n) {
  static const char* kWords[] = {"int ", "return ", "value", " = ", "foo", "(bar)", ";\n", "  ", "// ", "中文", "\"q\""};
  std::string text;
  while (text.size() < n) text += kWords[rng() % 11];
  nlohmann::json line = {
      {"type", "user"},
      {"message",
       {{"role", "user"},
        {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_" + std::to_string(rng())}, {"content", text}}}}}},
      {"parent_tool_use_id", nullptr},
      {"session_id", "bb3e4049-4071-4298-af7a-8aa33dea32c5"}};
  return line.dump();
}

bool build_stream(const fs::path& turn, size_t size_mb) {
  auto recorded = read_lines(turn);
  if (recorded.empty()) {
    std::cerr << "no lines in " << turn << "\n";
    return false;
  }
  std::mt19937 rng(42);
  const size_t target = size_mb << 20;
  while (g_bytes < target) {
    for (const auto& l : recorded) {
      g_lines.push_back(l);
      g_bytes += l.size() + 1;
    }
    g_lines.push_back(big_tool_result(rng, 2000 + rng() % 30000));
    g_bytes += g_lines.back().size() + 1;
  }
  g_file = fs::temp_directory_path() / ("tw-claude-bench-" + std::to_string(::getpid()) + ".jsonl");
  std::ofstream out(g_file, std::ios::binary);
  for (const auto& l : g_lines) out << l << '\n';
  return static_cast<bool>(out);
}

// Every line to its display event and that event's JSON text; the text sizes are summed
// so that nothing is optimised away.
size_t map_stream() {
  size_t out = 0;
  for (const auto& l : g_lines) out += tw::session::serialize_display_event(tw::claude::claude_line_to_events(l)).size();
  return out;
}

double run_jq() { return tw::bench::time_jq_compact(g_file); }

void BM_MapStream(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(map_stream());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
  state.counters["lines"] = static_cast<double>(g_lines.size());
}
BENCHMARK(BM_MapStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MapStreamVsJq(benchmark::State& state) {
  auto t = tw::bench::time_versus(state, "jq did not run", run_jq, [] { benchmark::DoNotOptimize(map_stream()); });
  if (!t) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
  state.counters["stream_mb"] = static_cast<double>(g_bytes) / (1 << 20);
  state.counters["jq_s"] = t->reference / static_cast<double>(state.iterations());
  state.counters["speedup"] = t->reference / t->ours;
}
BENCHMARK(BM_MapStreamVsJq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  size_t size_mb = 100;
  fs::path turn = TW_BENCH_TURN;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--size-mb=", 0) == 0) {
      size_mb = std::stoul(a.substr(10));
    } else if (a.rfind("--turn=", 0) == 0) {
      turn = a.substr(7);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!build_stream(turn, size_mb)) return 1;
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(g_file, ec);
  return 0;
}
