// Two pages of the running program, through its WebSocket as the window reaches it: one
// pipelines a burst of synchronous calls (list_tasks of a workspace of 20 tasks), the
// other calls list_workspaces in a loop meanwhile. Reported: the burst's time and the
// other page's latency during it (p50, p99, max; target: its max far below the burst's
// time, i.e. the pages are served in turn).
//
//   fair_pages_bench [--program=PATH] [--burst=N] [--tasks=N]
//
// Exits 0 once measured (the target is reported, not enforced); 1 when something could
// not be set up or a call failed.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/measure.h"
#include "common/program.h"
#include "common/ws_client.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

using tw::bench::flag;
using tw::bench::ms_since;
using tw::bench::percentile;

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int burst = std::max(100, std::atoi(flag(argc, argv, "burst", "10000").c_str()));
  const int tasks = std::max(0, std::atoi(flag(argc, argv, "tasks", "20").c_str()));
  tw::bench::BenchHome root("fair");
  return tw::bench::run_against_program("fair_pages_bench", program, root, [&](const tw::bench::Running& running,
                                                                              tw::bench::WsClient& other) {
    const int64_t ws = other.call("open_workspace", {{"path", (root / "project").string()}})["id"];
    for (int i = 0; i < tasks; ++i) {
      other.call("create_task", {{"workspaceId", ws},
                                 {"title", "task " + std::to_string(i)},
                                 {"model", "sonnet"},
                                 {"effort", "high"},
                                 {"permissionMode", "default"},
                                 {"cliKind", "claude"}});
    }

    tw::bench::WsClient page(running.port, running.token);
    std::atomic<bool> sent{false}, done{false};
    double burst_ms = 0;
    std::thread pipelined([&] {
      const auto t0 = Steady::now();
      for (int i = 1; i <= burst; ++i) {
        page.send(Json{{"id", i}, {"cmd", "list_tasks"}, {"args", {{"workspaceId", ws}}}}.dump());
      }
      sent = true;
      for (int answered = 0; answered < burst;) {
        if (page.read_message().rfind("{\"id\":", 0) == 0) ++answered;
      }
      burst_ms = ms_since(t0);
      done = true;
    });
    while (!sent) std::this_thread::yield();
    std::vector<double> waits;
    while (!done) {
      const auto t0 = Steady::now();
      other.call("list_workspaces", Json::object());
      waits.push_back(ms_since(t0));
    }
    pipelined.join();
    const double max = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
    std::printf("burst of %d list_tasks (%d tasks) on one page: %.0f ms\n", burst, tasks, burst_ms);
    std::printf("other page's list_workspaces during it: %zu calls, p50 %.2f ms, p99 %.2f ms, max %.2f ms (target: max "
                "well under the burst): %s\n",
                waits.size(), percentile(waits, 0.5), percentile(waits, 0.99), max,
                max < burst_ms / 10 ? "met" : "NOT MET");
  });
}
