// Maps 100,000 Codex app-server output lines to display events the way the reader does
// (classify, route by thread, map, stream filter, the window's JSON text), as a ratio to
// `jq -c . FILE >/dev/null` over the same lines in the same run.
//
//   codex_mapping_bench [--lines=N] [--recorded=FILE] [google benchmark flags]
//
// The lines repeat four turns recorded from the pinned Codex app-server (a greeting, a
// shell command, a file read with sed, a patch): deltas, items, token usage, turn ends.
// Target: speedup (jq time / mapping time) above 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "../common/versus.h"
#include "drivers/codex/codex.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> g_lines;
size_t g_bytes = 0;
fs::path g_file;

bool build_stream(const fs::path& recorded, size_t count) {
  std::vector<std::string> lines;
  std::ifstream in(recorded);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) {
    std::cerr << "no lines in " << recorded << "\n";
    return false;
  }
  while (g_lines.size() < count) {
    g_lines.push_back(lines[g_lines.size() % lines.size()]);
    g_bytes += g_lines.back().size() + 1;
  }
  g_file = fs::temp_directory_path() / ("tw-codex-bench-" + std::to_string(::getpid()) + ".jsonl");
  std::ofstream out(g_file, std::ios::binary);
  for (const auto& l : g_lines) out << l << '\n';
  return static_cast<bool>(out);
}

// The reader's work per line, without the process and the store; the sizes of the JSON
// texts the window would receive are summed so nothing is optimised away.
size_t map_stream() {
  size_t out = 0;
  std::optional<std::string> main;
  tw::codex::SubAgentThreads subs;
  tw::codex::StreamFlags flags;
  for (const auto& l : g_lines) {
    auto msg = tw::codex::parse_codex_message(l);
    auto* n = std::get_if<tw::codex::rpc::Notification>(&msg);
    if (!n) continue;
    auto routed = tw::codex::route_codex_thread_event(n->method, n->params, main, subs);
    for (auto& [thread, parent] : routed.registrations) subs.insert_or_assign(thread, parent);
    for (auto& e : routed.main_events) {
      if (auto* init = std::get_if<tw::session::ev::Init>(&e)) main = init->session_id;
      auto f = tw::codex::filter_streamed_event(std::move(e), flags);
      if (f.event) out += tw::session::serialize_display_event(*f.event).size();
    }
    for (auto& e : routed.sub_agent_events) out += tw::session::serialize_display_event(e).size();
  }
  return out;
}

double run_jq() { return tw::bench::time_jq_compact(g_file); }

void BM_MapLines(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(map_stream());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
  state.counters["lines"] = static_cast<double>(g_lines.size());
}
BENCHMARK(BM_MapLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MapLinesVsJq(benchmark::State& state) {
  auto t = tw::bench::time_versus(state, "jq did not run", run_jq, [] { benchmark::DoNotOptimize(map_stream()); });
  if (!t) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
  state.counters["lines"] = static_cast<double>(g_lines.size());
  state.counters["jq_s"] = t->reference / static_cast<double>(state.iterations());
  state.counters["speedup"] = t->reference / t->ours;
}
BENCHMARK(BM_MapLinesVsJq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  size_t count = 100000;
  fs::path recorded = TW_BENCH_RECORDED;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--lines=", 0) == 0) {
      count = std::stoul(a.substr(8));
    } else if (a.rfind("--recorded=", 0) == 0) {
      recorded = a.substr(11);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!build_stream(recorded, count)) return 1;
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(g_file, ec);
  return 0;
}
