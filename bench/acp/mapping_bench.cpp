// Routes 100,000 ACP agent lines (two turns recorded from the pinned claude-code-acp against
// the fake model: command lists, streamed text, a Bash call with its permission prompt, tool
// updates, the prompt replies) as the reader loop does: cut into lines, route each through
// the router and the session-update mapping, and write each display event as the JSON text
// the window receives.
// Compared with `jq -c . FILE >/dev/null` over the same lines in the same run.
//
//   acp_mapping_bench [--lines=N] [--turn=FILE] [google benchmark flags]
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
#include "drivers/acp/acp.h"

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
  g_file = fs::temp_directory_path() / ("tw-acp-bench-" + std::to_string(::getpid()) + ".jsonl");
  std::ofstream out(g_file, std::ios::binary);
  out << g_stream;
  return static_cast<bool>(out);
}

// The lines as the reader loop hands them over, each routed; every display event written.
size_t map_stream() {
  tw::acp::AcpRouterState router(std::make_shared<tw::acp::PromptIdCell>(), tw::acp::AcpFamily::kKimi);
  size_t out = 0;
  std::string_view rest = g_stream;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    for (auto& r : tw::acp::route_acp_message(router, line)) {
      if (auto* e = std::get_if<tw::acp::routed::Event>(&r))
        out += tw::session::serialize_display_event(e->event).size();
      else
        ++out;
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
