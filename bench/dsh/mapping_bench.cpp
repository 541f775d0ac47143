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
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "../common/mapping.h"
#include "drivers/dsh/dsh.h"

namespace {

namespace fs = std::filesystem;
using tw::dsh::Json;

tw::bench::LineStream g_lines;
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
  g_lines.repeat(recorded, count);
  return g_lines.write_file("dsh");
}

size_t map_stream() {
  size_t out = 0;
  for (const auto& l : g_lines.lines()) {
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

void BM_MapPayloadsVsJq(benchmark::State& state) { tw::bench::map_versus_jq(state, g_lines, "payloads", map_stream); }
BENCHMARK(BM_MapPayloadsVsJq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return tw::bench::mapping_main(argc, argv, {"payloads", 100000, "fixtures", TW_BENCH_DSH_FIXTURES}, g_lines, build_stream);
}
