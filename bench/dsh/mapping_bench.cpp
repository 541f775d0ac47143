// Maps 100,000 `dsh web` mux payloads (the recorded sessions of tests/fixtures/dsh played
// over and over) to task actions, as a ratio to `jq -c . FILE >/dev/null` over the same
// JSON lines in the same run.
//
//   dsh_mapping_bench [--payloads=N] [--fixtures=DIR] [google benchmark flags]
//
// Each line is parsed, mapped with the routing tables of a server that runs all the
// recorded sessions, and every display event it yields is written as the JSON text the
// window receives: the work jq's parse-and-print is compared with.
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
#include "drivers/dsh/dsh.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tw::dsh::Json;

std::vector<std::string> g_lines;
size_t g_bytes = 0;
fs::path g_file;
tw::dsh::DshRoutes g_routes;

bool build_stream(const fs::path& dir, size_t count) {
  std::vector<std::string> recorded;
  int64_t task = 1;
  for (const auto& file : fs::directory_iterator(dir)) {
    if (file.path().extension() != ".json") continue;
    std::ifstream in(file.path());
    Json fixture = Json::parse(in);
    g_routes.sessions[fixture["sessionId"]] = task;
    for (const auto& frame : fixture["frames"]) {
      const Json& p = frame["payload"];
      if (frame["stream"] == "host") {
        if (p.value("type", "") == "host/session-added") {
          g_routes.subagent_parents[p["sessionId"]] = p["parentSessionId"];
          g_routes.subagent_tool_calls[p["sessionId"]] = "call_sub";
        }
        continue;
      }
      Json request = {{"type", "server-request"}, {"rpcId", frame.value("rpcId", "rpc")}, {"method", "event"}, {"payload", p}};
      recorded.push_back(request.dump());
    }
    ++task;
  }
  if (recorded.empty()) {
    std::cerr << "no payloads in " << dir << "\n";
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    g_lines.push_back(recorded[i % recorded.size()]);
    g_bytes += g_lines.back().size() + 1;
  }
  g_file = fs::temp_directory_path() / ("tw-dsh-bench-" + std::to_string(::getpid()) + ".jsonl");
  std::ofstream out(g_file, std::ios::binary);
  for (const auto& l : g_lines) out << l << '\n';
  return static_cast<bool>(out);
}

size_t map_stream() {
  size_t out = 0;
  for (const auto& l : g_lines) {
    Json frame = Json::parse(l, nullptr, false);
    const auto rpc = frame.value("rpcId", "");
    for (const auto& [task, action] : tw::dsh::map_dsh_event(g_routes, rpc, frame["payload"])) {
      if (const auto* emit = std::get_if<tw::dsh::act::Emit>(&action)) {
        out += tw::session::serialize_display_event(emit->event).size();
      } else if (const auto* open = std::get_if<tw::dsh::act::OpenInteraction>(&action)) {
        out += tw::session::serialize_display_event(open->event).size();
      } else {
        out += 1;
      }
    }
  }
  return out;
}

double run_jq() { return tw::bench::time_jq_compact(g_file); }

void BM_MapPayloadsVsJq(benchmark::State& state) {
  auto t = tw::bench::time_versus(state, "jq did not run", run_jq, [] { benchmark::DoNotOptimize(map_stream()); });
  if (!t) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
  state.counters["payloads"] = static_cast<double>(g_lines.size());
  state.counters["jq_s"] = t->reference / static_cast<double>(state.iterations());
  state.counters["speedup"] = t->reference / t->ours;
}
BENCHMARK(BM_MapPayloadsVsJq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  size_t count = 100000;
  fs::path dir = TW_BENCH_DSH_FIXTURES;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--payloads=", 0) == 0) {
      count = std::stoul(a.substr(11));
    } else if (a.rfind("--fixtures=", 0) == 0) {
      dir = a.substr(11);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!build_stream(dir, count)) return 1;
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(g_file, ec);
  return 0;
}
