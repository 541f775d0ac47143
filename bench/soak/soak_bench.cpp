// The event path soaked and measured through the WebSocket, the way the window reaches it:
//   - burst: a fake `claude` streams text deltas as fast as the pipe takes them; events per
//     second received by the page;
//   - soak: a fake `claude` streams a steady 100,000 deltas a minute into one task for ten
//     minutes while the page stays connected; the program's resident memory is read from
//     /proc every 10 s, every delta must arrive once and in order, and the growth of the
//     memory from the first sample to the last is reported (target: flat within 10 %);
//   - the program's RSS at the end.
//
//   soak_bench [--program=PATH] [--minutes=M] [--per-minute=N] [--burst=N] [--sample-seconds=S]
//
// scripts/soak runs the full ten minutes. Exits 0 when every event arrived in order
// (the memory target is reported, not enforced); 1 when an event was lost, repeated or out
// of order, or something could not be set up.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../common/measure.h"
#include "../common/program.h"


namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

using tw::bench::flag;

double num_flag(int argc, char** argv, const std::string& name, double fallback) {
  return std::atof(flag(argc, argv, name, std::to_string(fallback)).c_str());
}

using tw::bench::Running;

// VmRSS in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

using Client = tw::bench::WsClient;

int64_t start_turn(Client& ws, int64_t workspace, const std::string& cli, const std::string& title) {
  ws.call("set_cli_path", {{"kind", "claude"}, {"value", cli}});
  Json task = ws.call("create_task", {{"workspaceId", workspace},
                                      {"title", title},
                                      {"model", "sonnet"},
                                      {"effort", "high"},
                                      {"permissionMode", "bypassPermissions"},
                                      {"cliKind", "claude"}});
  const int64_t id = task["id"];
  Json text = {{"kind", "text"}, {"text", "stream please"}};
  ws.call("send_message", {{"taskId", id}, {"parts", {text}}, {"displaySegments", {text}}});
  return id;
}

bool turn_ended(const std::string& m, int64_t id) {
  return m.find("\"task/status\"") != std::string::npos && m.find("\"success\"") != std::string::npos &&
         m.find("\"taskId\":" + std::to_string(id) + ",") != std::string::npos;
}

void burst(Client& ws, int64_t workspace, long events) {
  const int64_t id = start_turn(ws, workspace, TW_BENCH_BURST_CLAUDE, "burst");
  const std::string name = "\"event/" + std::to_string(id) + "\"";
  long total = 0;
  std::optional<Steady::time_point> first;
  Steady::time_point last;
  const auto deadline = Steady::now() + std::chrono::minutes(5);
  for (;;) {
    if (Steady::now() > deadline) throw std::runtime_error("the burst did not finish");
    std::string m = ws.next_event();
    if (turn_ended(m, id)) break;
    if (m.find(name) == std::string::npos) continue;
    if (!first) first = Steady::now();
    ++total;
    last = Steady::now();
  }
  const double secs = std::chrono::duration<double>(last - *first).count();
  std::printf("burst: a fake claude streaming %ld deltas as fast as it can\n", events);
  std::printf("  %ld events in %.2f s: %.0f events/s through the WebSocket\n", total, secs,
              static_cast<double>(total) / secs);
}

// The N of a delta "s<N> " in an event message, or -1 when it carries none. The event's
// envelope is the program's business; the delta's text is what the page shows.
long delta_number(const std::string& m) {
  if (m.find("\"assistant_delta\"") == std::string::npos && m.find("\"assistant_text\"") == std::string::npos) {
    return -1;
  }
  const std::string key = "\"text\":\"s";
  auto at = m.find(key);
  if (at == std::string::npos) return -1;
  at += key.size();
  long n = 0;
  size_t i = at;
  for (; i < m.size() && m[i] >= '0' && m[i] <= '9'; ++i) n = n * 10 + (m[i] - '0');
  if (i == at || m.compare(i, 2, " \"") != 0) return -1;
  return n;
}

bool soak(Client& ws, const Running& prog, int64_t workspace, double minutes, double per_minute,
          double sample_seconds) {
  const long expected = static_cast<long>(minutes * 60.0 * per_minute / 60.0);
  const int64_t id = start_turn(ws, workspace, TW_BENCH_PACED_CLAUDE, "soak");
  const std::string name = "\"event/" + std::to_string(id) + "\"";
  std::printf("soak: %.0f deltas a minute into one task for %.1f min (%ld deltas), RSS every %.0f s\n", per_minute,
              minutes, expected, sample_seconds);
  std::fflush(stdout);
  long next = 0, out_of_order = 0, events = 0;
  std::vector<long> samples;
  const auto t0 = Steady::now();
  auto next_sample = t0 + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(sample_seconds));
  const auto deadline = t0 + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(minutes * 60 + 120));
  Steady::time_point first_delta{}, last_delta{};
  for (;;) {
    if (Steady::now() > deadline) {
      std::printf("  the turn did not end in time\n");
      return false;
    }
    std::string m = ws.next_event();
    const auto now = Steady::now();
    while (now >= next_sample) {
      samples.push_back(rss_kib(prog.pid));
      std::printf("  t=%4.0f s  RSS %7.1f MB  deltas so far %ld\n",
                  std::chrono::duration<double>(next_sample - t0).count(), samples.back() / 1024.0, next);
      std::fflush(stdout);
      next_sample += std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(sample_seconds));
    }
    if (turn_ended(m, id)) break;
    if (m.find(name) == std::string::npos) continue;
    ++events;
    long n = delta_number(m);
    if (n < 0) continue;
    if (next == 0) first_delta = now;
    last_delta = now;
    if (n != next) {
      if (out_of_order < 5) std::printf("  delta %ld arrived where %ld was due\n", n, next);
      ++out_of_order;
      next = n + 1;
    } else {
      ++next;
    }
  }
  samples.push_back(rss_kib(prog.pid));
  const bool in_order = out_of_order == 0 && next == expected;
  const double secs = std::chrono::duration<double>(last_delta - first_delta).count();
  std::printf("  %ld events on the task (%ld deltas, %ld expected) in %.1f s: %.0f deltas/min; %s\n", events, next,
              expected, secs, secs > 0 ? static_cast<double>(next) * 60.0 / secs : 0.0,
              in_order ? "every delta once and in order" : "DELTAS LOST, REPEATED OR OUT OF ORDER");
  if (samples.size() >= 2) {
    const double first = static_cast<double>(samples.front()), last = static_cast<double>(samples.back());
    long peak = 0;
    for (long s : samples) peak = std::max(peak, s);
    const double growth = (last - first) / first * 100.0;
    std::printf("  RSS first sample %.1f MB, last %.1f MB, peak %.1f MB: growth %+.1f %% (target within 10 %%): %s\n",
                first / 1024.0, last / 1024.0, peak / 1024.0, growth, std::abs(growth) <= 10.0 ? "met" : "NOT MET");
  }
  return in_order;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const double minutes = num_flag(argc, argv, "minutes", 10);
  const double per_minute = num_flag(argc, argv, "per-minute", 100000);
  const long burst_events = static_cast<long>(num_flag(argc, argv, "burst", 200000));
  const double sample_seconds = num_flag(argc, argv, "sample-seconds", 10);

  tw::bench::BenchHome root("soak");
  setenv("FAKE_STREAM_EVENTS", std::to_string(burst_events).c_str(), 1);
  setenv("FAKE_PACED_PER_MINUTE", std::to_string(static_cast<long>(per_minute)).c_str(), 1);
  setenv("FAKE_PACED_SECONDS", std::to_string(minutes * 60.0).c_str(), 1);
  return tw::bench::run_against_program("soak_bench", program, root, [&](const Running& prog, Client& ws) {
    const int64_t workspace = ws.call("open_workspace", {{"path", (root / "project").string()}})["id"];
    if (burst_events > 0) burst(ws, workspace, burst_events);
    const bool all_arrived = minutes <= 0 || soak(ws, prog, workspace, minutes, per_minute, sample_seconds);
    std::printf("program RSS at the end: %.1f MB\n", rss_kib(prog.pid) / 1024.0);
    if (!all_arrived) throw std::runtime_error("the deltas did not all arrive once and in order");
  });
}
