// Reads the history of a 200 MB Pi session file (a header, then a long conversation of user
// messages, assistant turns with thinking, text and tool calls, and tool results, each entry
// linked to the one before it, as Pi writes them) with `load_pi_session_history`: every
// line parsed, the branch walked from the last entry, its messages turned into history.
// Compared with `jq -c . FILE >/dev/null` over the same file in the same run.
//
//   pi_session_bench [--mb=N] [google benchmark flags]
//
// Target: speedup (jq time / reading time) above 1.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "../common/versus.h"
#include "drivers/pi/pi.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path g_file;
size_t g_bytes = 0;
size_t g_entries = 0;

bool write_session(size_t megabytes) {
  g_file = fs::temp_directory_path() / ("tw-pi-session-bench-" + std::to_string(::getpid()) + ".jsonl");
  std::ofstream out(g_file, std::ios::binary);
  out << json{{"type", "session"}, {"version", 3}, {"id", "bench"}, {"timestamp", "2026-01-01T00:00:00.000Z"},
              {"cwd", "/work/project"}}
             .dump()
      << '\n';
  const std::string prose =
      "The function reads the configuration, checks every field against the schema and reports the first "
      "mismatch with its path, so the caller can point the user at the exact line. ";
  std::string parent;
  size_t n = 0;
  auto add = [&](json message) {
    std::string id = "e" + std::to_string(++n);
    json e = {{"type", "message"}, {"id", id}, {"timestamp", "2026-01-01T00:00:00.000Z"}, {"message", message}};
    if (parent.empty()) e["parentId"] = nullptr;
    else e["parentId"] = parent;
    parent = id;
    std::string line = e.dump();
    out << line << '\n';
    g_bytes += line.size() + 1;
  };
  const size_t target = megabytes << 20;
  for (size_t turn = 0; g_bytes < target; ++turn) {
    std::string call = "call_" + std::to_string(turn);
    add({{"role", "user"}, {"content", {{{"type", "text"}, {"text", "Please look at src/config_" + std::to_string(turn) + ".cpp and fix the check."}}}}});
    add({{"role", "assistant"},
         {"content",
          {{{"type", "thinking"}, {"thinking", prose + prose}},
           {{"type", "text"}, {"text", prose}},
           {{"type", "toolCall"}, {"id", call}, {"name", "read"}, {"arguments", {{"path", "src/config.cpp"}, {"offset", turn}}}}}},
         {"provider", "fake"},
         {"model", "m1"},
         {"usage", {{"input", 1200 + turn}, {"output", 80}, {"cacheRead", 30000}}}});
    std::string file;
    for (int i = 0; i < 12; ++i) file += "  if (cfg.field_" + std::to_string(i) + " != expected) return fail(\"field\");\n";
    add({{"role", "toolResult"}, {"toolCallId", call}, {"toolName", "read"}, {"content", {{{"type", "text"}, {"text", file}}}}, {"isError", false}});
    add({{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", prose + "Done: the check now names the field."}}}}});
  }
  g_entries = n;
  return static_cast<bool>(out);
}

void BM_LoadHistoryVsJq(benchmark::State& state) {
  size_t entries = 0;
  auto t = tw::bench::time_versus(
      state, "jq did not run", [] { return tw::bench::time_jq_compact(g_file); },
      [&] {
        auto h = tw::pi::load_pi_session_history(g_file);
        entries = h.size();
        benchmark::DoNotOptimize(h);
      });
  if (!t) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
  state.counters["file_mb"] = static_cast<double>(g_bytes) / (1 << 20);
  state.counters["entries"] = static_cast<double>(g_entries);
  state.counters["history"] = static_cast<double>(entries);
  state.counters["jq_s"] = t->reference / static_cast<double>(state.iterations());
  state.counters["speedup"] = t->reference / t->ours;
}
BENCHMARK(BM_LoadHistoryVsJq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 200;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--mb=", 0) == 0)
      mb = std::stoul(a.substr(5));
    else
      rest.push_back(argv[i]);
  }
  if (!write_session(mb)) return 1;
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(g_file, ec);
  return 0;
}
