// Reads a 100,000-event OpenCode /event capture the way a turn does (SSE lines from
// 64 KiB chunks, each data line parsed, mapped to display events and written as the JSON
// text the window receives), as a ratio to `jq -c . FILE >/dev/null` over the capture's
// data lines in the same run.
//
//   opencode_events_bench [--events=N] [--captures=DIR] [google benchmark flags]
//
// The capture repeats the turns recorded from the real CLI (plain, shell with a
// permission, read, edit, child session), with their SSE framing as received.
// Target: speedup (jq time / our time) above 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../common/versus.h"
#include "base/http/http.h"
#include "drivers/opencode/opencode.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_capture;  // SSE bytes as received
size_t g_events = 0;
fs::path g_data_file;   // the data lines' payloads, one per line, for jq

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool build_capture(const fs::path& dir, size_t events) {
  std::vector<std::string> turns;
  for (const char* name : {"plain", "shell", "shell_denied", "read", "edit", "child"}) {
    std::string t = slurp(dir / (std::string(name) + ".sse"));
    if (!t.empty()) turns.push_back(std::move(t));
  }
  if (turns.empty()) {
    std::cerr << "no captures in " << dir << "\n";
    return false;
  }
  std::string payloads;
  while (g_events < events) {
    for (const auto& t : turns) {
      if (g_events >= events) break;
      tw::for_each_line(t, [&](std::string_view line, size_t) {
        if (g_events >= events) return;
        g_capture.append(line).append("\n");
        if (line.rfind("data:", 0) == 0) {
          ++g_events;
          payloads.append(line.substr(5)).append("\n");
        }
      });
    }
  }
  g_data_file = fs::temp_directory_path() / ("tw-opencode-bench-" + std::to_string(::getpid()) + ".jsonl");
  std::ofstream out(g_data_file, std::ios::binary);
  out << payloads;
  return static_cast<bool>(out);
}

size_t read_capture() {
  tw::http::SseLineReader reader;
  tw::opencode::PartTypes part_types;
  size_t out = 0;
  constexpr size_t kChunk = 64 << 10;
  for (size_t pos = 0; pos < g_capture.size(); pos += kChunk) {
    reader.feed(std::string_view(g_capture).substr(pos, kChunk), [&](std::string_view line) {
      auto event = tw::opencode::opencode_data_line(line);
      if (!event) return;
      if ((*event)["type"] == "message.part.updated") {
        const auto& part = (*event)["properties"]["part"];
        if (part["id"].is_string() && part["type"].is_string()) part_types[part["id"]] = part["type"];
      }
      for (const auto& e : tw::opencode::map_opencode_event(*event, part_types)) {
        out += tw::session::serialize_display_event(e).size();
      }
    });
  }
  return out;
}

double run_jq() { return tw::bench::time_jq_compact(g_data_file); }

void BM_ReadCapture(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_capture());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_capture.size()));
  state.counters["events"] = static_cast<double>(g_events);
}
BENCHMARK(BM_ReadCapture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReadCaptureVsJq(benchmark::State& state) {
  auto t = tw::bench::time_versus(state, "jq did not run", run_jq, [] { benchmark::DoNotOptimize(read_capture()); });
  if (!t) return;
  state.counters["events"] = static_cast<double>(g_events);
  state.counters["capture_mb"] = static_cast<double>(g_capture.size()) / (1 << 20);
  state.counters["jq_s"] = t->reference / static_cast<double>(state.iterations());
  state.counters["speedup"] = t->reference / t->ours;
}
BENCHMARK(BM_ReadCaptureVsJq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  size_t events = 100000;
  fs::path dir = TW_BENCH_CAPTURES;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--events=", 0) == 0) {
      events = std::stoul(a.substr(9));
    } else if (a.rfind("--captures=", 0) == 0) {
      dir = a.substr(11);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!build_capture(dir, events)) return 1;
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(g_data_file, ec);
  return 0;
}
