// Maps 100,000 Pi RPC output lines (two turns recorded from the real pinned CLI in RPC
// mode with the bridge: handshake, replies, streamed text, a tool call with its permission
// prompt, tool updates and results, agent_end) as the reader loop does: cut into lines,
// parse, classify, and write each display event as the JSON text the window receives.
// Compared with `jq -c . FILE >/dev/null` over the same lines in the same run.
//
//   pi_mapping_bench [--lines=N] [--turn=FILE] [google benchmark flags]
//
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
#include "drivers/pi/pi.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_stream;
size_t g_lines = 0;
fs::path g_file;

bool build_stream(const fs::path& turn, size_t lines) {
  std::vector<std::string> recorded;
  std::ifstream in(turn);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) recorded.push_back(l);
  if (recorded.empty()) {
    std::cerr << "no lines in " << turn << "\n";
    return false;
  }
  for (size_t i = 0; i < lines; ++i) {
    g_stream += recorded[i % recorded.size()];
    g_stream += '\n';
  }
  g_lines = lines;
  g_file = fs::temp_directory_path() / ("tw-pi-bench-" + std::to_string(::getpid()) + ".jsonl");
  std::ofstream out(g_file, std::ios::binary);
  out << g_stream;
  return static_cast<bool>(out);
}

// The stream in 32 KiB reads, as the reader loop gets it; every display event written.
size_t map_stream() {
  tw::pi::PiLineDecoder decoder;
  size_t out = 0;
  for (size_t at = 0; at < g_stream.size(); at += 32 * 1024) {
    for (auto& line : decoder.push(std::string_view(g_stream).substr(at, 32 * 1024))) {
      auto* value = std::get_if<nlohmann::json>(&line);
      if (!value) continue;
      for (auto& item : tw::pi::map_pi_event(*value)) {
        if (auto* d = std::get_if<tw::pi::in::Display>(&item))
          out += tw::session::serialize_display_event(d->event).size();
        else if (auto* p = std::get_if<tw::pi::in::UiPrompt>(&item))
          out += tw::session::serialize_display_event(p->event).size();
        else
          ++out;
      }
    }
  }
  return out;
}

double run_jq() { return tw::bench::time_jq_compact(g_file); }

void BM_MapLinesVsJq(benchmark::State& state) {
  auto t = tw::bench::time_versus(state, "jq did not run", run_jq, [] { benchmark::DoNotOptimize(map_stream()); });
  if (!t) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_stream.size()));
  state.counters["lines"] = static_cast<double>(g_lines);
  state.counters["stream_mb"] = static_cast<double>(g_stream.size()) / (1 << 20);
  state.counters["jq_s"] = t->reference / static_cast<double>(state.iterations());
  state.counters["speedup"] = t->reference / t->ours;
}
BENCHMARK(BM_MapLinesVsJq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  size_t lines = 100000;
  fs::path turn = TW_BENCH_TURN;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--lines=", 0) == 0)
      lines = std::stoul(a.substr(8));
    else if (a.rfind("--turn=", 0) == 0)
      turn = a.substr(7);
    else
      rest.push_back(argv[i]);
  }
  if (!build_stream(turn, lines)) return 1;
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(g_file, ec);
  return 0;
}
