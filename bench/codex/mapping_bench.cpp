// Maps 100,000 Codex app-server output lines to display events the way the reader does
// (classify, route by thread, map, stream filter, the window's JSON text), as a ratio to
// `jq -c . FILE >/dev/null` over the same lines in the same run.
//
//   codex_mapping_bench [--lines=N] [--recorded=FILE] [google benchmark flags]
//
// The lines repeat four turns recorded from the pinned Codex app-server (a greeting, a
// shell command, a file read with sed, a patch): deltas, items, token usage, turn ends.
// Target: speedup (jq time / mapping time) above 1.
#include <optional>
#include <string>

#include "../common/mapping.h"
#include "drivers/codex/codex.h"

namespace {

namespace fs = std::filesystem;

tw::bench::LineStream g_lines;

// The reader's work per line, without the process and the store; the sizes of the JSON
// texts the window would receive are summed so nothing is optimised away.
size_t map_stream() {
  size_t out = 0;
  std::optional<std::string> main;
  tw::codex::SubAgentThreads subs;
  tw::codex::StreamFlags flags;
  for (const auto& l : g_lines.lines()) {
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

void BM_MapLines(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(map_stream());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_lines.bytes()));
  state.counters["lines"] = static_cast<double>(g_lines.lines().size());
}
BENCHMARK(BM_MapLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MapLinesVsJq(benchmark::State& state) { tw::bench::map_versus_jq(state, g_lines, "lines", map_stream); }
BENCHMARK(BM_MapLinesVsJq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return tw::bench::mapping_main(argc, argv, {"lines", 100000, "recorded", TW_BENCH_RECORDED}, g_lines,
                                 [](const fs::path& recorded, size_t count) {
                                   return g_lines.repeat_recorded(recorded, count, "codex");
                                 });
}
