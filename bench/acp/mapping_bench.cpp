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
#include <string>

#include "../common/mapping.h"
#include "drivers/acp/acp.h"

namespace {

namespace fs = std::filesystem;

tw::bench::LineStream g_lines;
std::string g_stream;

bool build_stream(const fs::path& turn, size_t lines) {
  if (!g_lines.repeat_recorded(turn, lines, "acp")) return false;
  g_stream = g_lines.joined();
  return true;
}

// The lines as the reader loop hands them over, each routed; every display event written.
size_t map_stream() {
  static const tw::acp::AcpProfile profile;
  tw::acp::AcpRouterState router(std::make_shared<tw::acp::PromptIdCell>(), profile);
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

void BM_MapLinesVsJq(benchmark::State& state) { tw::bench::map_versus_jq(state, g_lines, "lines", map_stream); }
BENCHMARK(BM_MapLinesVsJq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return tw::bench::mapping_main(argc, argv, {"lines", 100000, "turn", TW_BENCH_TURN}, g_lines, build_stream);
}
