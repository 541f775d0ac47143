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
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "../common/mapping.h"
#include "drivers/claude/claude.h"

namespace {

namespace fs = std::filesystem;

tw::bench::LineStream g_lines;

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
  auto recorded = tw::bench::read_recorded_lines(turn);
  if (recorded.empty()) {
    std::cerr << "no lines in " << turn << "\n";
    return false;
  }
  std::mt19937 rng(42);
  const size_t target = size_mb << 20;
  while (g_lines.bytes() < target) {
    for (const auto& l : recorded) g_lines.add(l);
    g_lines.add(big_tool_result(rng, 2000 + rng() % 30000));
  }
  return g_lines.write_file("claude");
}

// Every line to its display event and that event's JSON text; the text sizes are summed
// so that nothing is optimised away.
size_t map_stream() {
  size_t out = 0;
  for (const auto& l : g_lines.lines()) {
    out += tw::session::serialize_display_event(tw::claude::claude_line_to_events(l)).size();
  }
  return out;
}

void BM_MapStream(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(map_stream());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_lines.bytes()));
  state.counters["lines"] = static_cast<double>(g_lines.lines().size());
}
BENCHMARK(BM_MapStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MapStreamVsJq(benchmark::State& state) { tw::bench::map_versus_jq(state, g_lines, "lines", map_stream); }
BENCHMARK(BM_MapStreamVsJq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return tw::bench::mapping_main(argc, argv, {"size-mb", 100, "turn", TW_BENCH_TURN}, g_lines, build_stream);
}
