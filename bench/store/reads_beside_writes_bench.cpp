// A small read beside a busy workload, through the running program over its WebSocket, the
// way the window reaches it: one page lists a workspace of a few tasks (`list_tasks`) every
// few milliseconds while other pages keep the store writing:
//   - tasks streaming: fake `claude` turns (fake_paced_claude) of a second or so, each sent
//     again as soon as it ends, so every turn's status, activity and session commits come
//     from the drivers;
//   - board writes: a card created, updated and commented on, in a loop;
//   - task writes: a task renamed and pinned, in a loop.
// Every write is a commit synced to disk. The read's p50, p99 and maximum are measured for
// each program given, one after the other in the same run, under the same load: `--before`
// (a build without readers beside the writer, e.g. main's) and `--program` (this build).
//
//   reads_beside_writes_bench [--program=PATH] [--before=PATH] [--seconds=S] [--streams=N]
//
// A WebSocket ping between the reads gives the floor of any answer at that moment's load.
// Target: p99 < 5 ms and maximum < 50 ms. Exits 0 once measured (the target is reported,
// not enforced); 1 when something could not be set up or a call failed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../common/measure.h"
#include "../common/program.h"

namespace {

using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using tw::bench::flag;
using tw::bench::ms_since;
using tw::bench::percentile;
using tw::bench::Running;
using tw::bench::WsClient;

struct Figures {
  size_t reads = 0;
  double p50 = 0, p99 = 0, max = 0;
  double ping_p50 = 0, ping_p99 = 0, ping_max = 0;  // the WebSocket's own answer, for the floor
  long writes = 0;  // commands that wrote, over the measured window
  long turns = 0;   // streamed turns that ended
  double seconds = 0;
};

int64_t make_task(WsClient& page, int64_t workspace, const std::string& title) {
  return page.call("create_task", {{"workspaceId", workspace},
                                   {"title", title},
                                   {"model", "sonnet"},
                                   {"effort", "high"},
                                   {"permissionMode", "bypassPermissions"},
                                   {"cliKind", "claude"}})["id"];
}

void send_turn(WsClient& page, int64_t task) {
  Json text = {{"kind", "text"}, {"text", "stream please"}};
  page.call("send_message", {{"taskId", task}, {"parts", {text}}, {"displaySegments", {text}}});
}

// The task a `task/status` event of a finished turn names, or -1.
int64_t ended_turn(const std::string& m) {
  if (m.find("\"task/status\"") == std::string::npos || m.find("\"running\"") != std::string::npos) return -1;
  auto at = m.find("\"taskId\":");
  if (at == std::string::npos) return -1;
  return std::atoll(m.c_str() + at + 9);
}

// The pages that keep the store busy, each on a thread and connection of its own, until
// `stop`; what fails is kept for the caller to throw.
class Workload {
 public:
  Workload(const Running& prog, int64_t busy_ws, int streams) {
    threads_.emplace_back([=, this] { guarded([&] { stream_turns(prog, busy_ws, streams); }); });
    threads_.emplace_back([=, this] { guarded([&] { board_writes(prog, busy_ws); }); });
    threads_.emplace_back([=, this] { guarded([&] { task_writes(prog, busy_ws); }); });
  }
  ~Workload() { finish(); }
  void start_counting() {
    writes_ = 0;
    turns_ = 0;
  }
  void finish() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lock(mu_);
    if (!failure_.empty()) throw std::runtime_error(failure_);
  }
  long writes() const { return writes_; }
  long turns() const { return turns_; }

 private:
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      if (failure_.empty()) failure_ = e.what();
      stop_ = true;
    }
  }
  void stream_turns(const Running& prog, int64_t ws, int streams) {
    WsClient page(prog.port, prog.token);
    std::vector<int64_t> tasks;
    for (int i = 0; i < streams; ++i) tasks.push_back(make_task(page, ws, "stream " + std::to_string(i)));
    for (int64_t t : tasks) send_turn(page, t);
    while (!stop_) {
      const int64_t t = ended_turn(page.next_event());
      if (t < 0 || std::find(tasks.begin(), tasks.end(), t) == tasks.end()) continue;
      ++turns_;
      send_turn(page, t);
    }
  }
  void board_writes(const Running& prog, int64_t ws) {
    WsClient page(prog.port, prog.token);
    Json input = {{"title", "card"},          {"description", "d"},   {"column", "planning"},
                  {"priority", "medium"},     {"tags", Json::array()}, {"workspaceId", ws},
                  {"useWorktree", false},     {"cliKind", "claude"}};
    for (long n = 0; !stop_; ++n) {
      input["title"] = "card " + std::to_string(n);
      const int64_t card = page.call("board_create_card", {{"input", input}})["id"];
      input["title"] = "card " + std::to_string(n) + " edited";
      page.call("board_update_card", {{"cardId", card}, {"input", input}});
      page.call("board_add_comment", {{"cardId", card}, {"body", "note"}, {"moveToPending", false}});
      writes_ += 3;
      page.pending.clear();
    }
  }
  void task_writes(const Running& prog, int64_t ws) {
    WsClient page(prog.port, prog.token);
    const int64_t task = make_task(page, ws, "renamed");
    for (long n = 0; !stop_; ++n) {
      page.call("rename_task", {{"taskId", task}, {"title", "renamed " + std::to_string(n)}});
      page.call("set_task_pinned", {{"taskId", task}, {"pinned", n % 2 == 0}});
      writes_ += 2;
      page.pending.clear();
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> writes_{0}, turns_{0};
  std::mutex mu_;
  std::string failure_;
  std::vector<std::thread> threads_;
};

Figures measure(const std::string& program, double seconds, int streams) {
  tw::bench::BenchHome home("reads");
  // Short turns that stream steadily: each ends within a second or two and is sent again.
  setenv("FAKE_PACED_PER_MINUTE", "3000", 1);
  setenv("FAKE_PACED_SECONDS", "1", 1);
  Figures f;
  int rc = tw::bench::run_against_program("reads_beside_writes_bench", program, home, [&](const Running& prog,
                                                                                       WsClient& page) {
    page.call("set_cli_path", {{"kind", "claude"}, {"value", TW_BENCH_PACED_CLAUDE}});
    std::filesystem::create_directories(home / "project/quiet");
    std::filesystem::create_directories(home / "project/busy");
    const int64_t quiet = page.call("open_workspace", {{"path", (home / "project/quiet").string()}})["id"];
    const int64_t busy = page.call("open_workspace", {{"path", (home / "project/busy").string()}})["id"];
    for (int i = 0; i < 8; ++i) make_task(page, quiet, "quiet " + std::to_string(i));
    Workload load(prog, busy, streams);
    // The workload's pages connect and its first turns start before the window is counted.
    const auto warm_until = Steady::now() + std::chrono::seconds(3);
    while (Steady::now() < warm_until) page.call("list_tasks", {{"workspaceId", quiet}});
    load.start_counting();
    std::vector<double> ms, pings;
    const auto t0 = Steady::now();
    const auto until = t0 + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
    while (Steady::now() < until) {
      const auto start = Steady::now();
      Json tasks = page.call("list_tasks", {{"workspaceId", quiet}});
      ms.push_back(ms_since(start));
      if (tasks.size() != 8) throw std::runtime_error("list_tasks answered " + std::to_string(tasks.size()) + " tasks");
      pings.push_back(page.ping_ms());
      page.pending.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    f.seconds = ms_since(t0) / 1000.0;
    f.writes = load.writes();
    f.turns = load.turns();
    load.finish();
    f.reads = ms.size();
    f.p50 = percentile(ms, 0.50);
    f.p99 = percentile(ms, 0.99);
    f.max = *std::max_element(ms.begin(), ms.end());
    f.ping_p50 = percentile(pings, 0.50);
    f.ping_p99 = percentile(pings, 0.99);
    f.ping_max = *std::max_element(pings.begin(), pings.end());
  });
  if (rc != 0) throw std::runtime_error("the run against " + program + " failed");
  return f;
}

void print(const char* label, const std::string& program, const Figures& f) {
  std::printf("%s (%s)\n", label, program.c_str());
  std::printf("  list_tasks of 8 tasks: %zu reads in %.1f s: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", f.reads,
              f.seconds, f.p50, f.p99, f.max);
  std::printf("  a WebSocket ping between them (the program's floor): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              f.ping_p50, f.ping_p99, f.ping_max);
  std::printf("  beside %.0f board and task writes/s and %.1f streamed turns/s\n", f.writes / f.seconds,
              f.turns / f.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const std::string before = flag(argc, argv, "before", "");
  const double seconds = std::atof(flag(argc, argv, "seconds", "20").c_str());
  const int streams = std::atoi(flag(argc, argv, "streams", "4").c_str());
  try {
    std::printf("load average before: %s\n", tw::bench::load_average().c_str());
    if (!before.empty()) print("before", before, measure(before, seconds, streams));
    const Figures after = measure(program, seconds, streams);
    print("this build", program, after);
    std::printf("load average after: %s\n", tw::bench::load_average().c_str());
    const bool met = after.p99 < 5.0 && after.max < 50.0;
    std::printf("target p99 < 5 ms and max < 50 ms: %s\n", met ? "met" : "NOT MET");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reads_beside_writes_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
