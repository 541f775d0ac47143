// Maps 100,000 Pi RPC output lines (two turns recorded from the real pinned CLI in RPC
// mode with the bridge: handshake, replies, streamed text, a tool call with its permission
// prompt, tool updates and results, agent_end) as the reader loop does: cut into lines,
// parse, classify, and write each display event as the JSON text the window receives.
// Compared with `jq -c . FILE >/dev/null` over the same lines in the same run.
//
//   pi_mapping_bench [--lines=N] [--turn=FILE] [google benchmark flags]
//
// Target: speedup (jq time / mapping time) above 1.
#include <nlohmann/json.hpp>
#include <string>

#include "../common/mapping.h"
#include "drivers/pi/pi.h"

namespace {

namespace fs = std::filesystem;

tw::bench::LineStream g_lines;
std::string g_stream;

bool build_stream(const fs::path& turn, size_t lines) {
  if (!g_lines.repeat_recorded(turn, lines, "pi")) return false;
  g_stream = g_lines.joined();
  return true;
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

void BM_MapLinesVsJq(benchmark::State& state) { tw::bench::map_versus_jq(state, g_lines, "lines", map_stream); }
BENCHMARK(BM_MapLinesVsJq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return tw::bench::mapping_main(argc, argv, {"lines", 100000, "turn", TW_BENCH_TURN}, g_lines, build_stream);
}
