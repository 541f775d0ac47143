// The running program measured through its WebSocket, the way the window reaches it, each
// figure against a reference tool timed in the same run:
//   - load_history of a ~100 MB Claude Code transcript vs `jq -c . FILE >/dev/null`
//     (target: at least 3x faster), with the memory the loads leave behind (RSS after ten
//     loads within 1.5x of after one) and the peak of the first load (at most 2x the file);
//   - list_tasks of 10,000 tasks vs `sqlite3 -json` running the store's own query on the
//     same database (target: ratio at most 1.0);
//   - the latency of a ~12 KB answer (list_tasks of a 10-task workspace in the same
//     database as the 10,000-task one; target under 2 ms), beside a one-task answer;
//   - live events per second from a fake `claude` streaming text deltas (target at least
//     50,000/s), with the backend's CPU time per event.
//
//   wire_bench [--program=PATH] [--tasks=N] [--history-mb=N] [--loads=N] [--runs=N]
//              [--events=N] [--latency-calls=N]
//
// Exits 0 once measured (targets are reported, not enforced); 1 when something could not
// be set up or a call failed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/measure.h"
#include "../common/program.h"
#include "../common/tasks.h"
#include "../common/transcript.h"
#include "base/json/json.h"
#include "drivers/claude/claude.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/connection.h"
#include "store/enums.h"
#include "store/tasks.h"
#include "store/workspaces.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

using tw::bench::flag;
using tw::bench::median;
using tw::bench::ms_since;
using tw::bench::percentile;

int int_flag(int argc, char** argv, const std::string& name, int fallback) {
  return std::atoi(flag(argc, argv, name, std::to_string(fallback)).c_str());
}

// ---- the program under test ----

using tw::bench::Running;

std::map<std::string, long> proc_status(pid_t pid) {
  std::map<std::string, long> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
  }
  return out;
}

// User plus system CPU seconds of every thread of the process.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close_paren = text.rfind(')');
  std::istringstream rest(text.substr(close_paren + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Fields after the name start at field 3 (state): utime is field 14, stime field 15.
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// ---- a WebSocket client as the page is one ----

using Client = tw::bench::WsClient;

// ---- reference tools ----

// Runs a tool with stdout to `out_path`; its wall time in ms, or -1 when it failed.
double run_tool(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto t0 = Steady::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = ms_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ms;
}

// ---- the data the program finds at start ----

tw::store::Sealer plain_sealer() {
  return {[](std::string_view s) { return std::string(s); },
          [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
}

std::string captured_sql;
int trace(unsigned, void*, void* stmt, void*) {
  if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt))) {
    captured_sql = sql;
    sqlite3_free(sql);
  }
  return 0;
}

struct Prepared {
  fs::path db;
  int64_t big = 0, ten = 0, one = 0, project = 0;  // workspace ids
  int64_t history_task = 0;
  fs::path transcript;
  std::string list_sql;
};

constexpr char kHistorySession[] = "9a3c0d52-2f0e-4d2e-8c3a-1d2b3c4d5e6f";

// A database under `data_home` (the program's XDG_DATA_HOME) and, when `history_bytes`
// is not 0, the transcript of its history task.
Prepared prepare(const fs::path& root, const fs::path& data_home, int tasks, size_t history_bytes) {
  Prepared p;
  fs::path data = data_home / "com.tarnwheel.desktop";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  p.db = data / "tarnwheel.db";
  fs::path project = root / "project";
  fs::create_directories(project);
  auto h = tw::store::StoreHandle::open(p.db, {plain_sealer(), {}});
  auto c = h.lock();
  p.big = tw::store::upsert_workspace(*c, "big", "/home/dev/big", true).id;
  tw::bench::fill(*c, p.big, tasks);
  p.ten = tw::store::upsert_workspace(*c, "ten", "/home/dev/ten", true).id;
  tw::bench::fill(*c, p.ten, 10);
  p.one = tw::store::upsert_workspace(*c, "one", "/home/dev/one", true).id;
  tw::bench::fill(*c, p.one, 1);
  p.project = tw::store::upsert_workspace(*c, "project", project.string(), false).id;
  auto t = tw::store::insert_task(*c, p.project, "history", tw::store::Model::kOpus, tw::store::Effort::kHigh,
                                  tw::store::PermissionMode::kBypassPermissions, tw::store::CliKind::kClaude,
                                  std::nullopt, std::nullopt);
  tw::store::set_claude_session_id(*c, t.id, kHistorySession);
  p.history_task = t.id;
  sqlite3_trace_v2(c->db(), SQLITE_TRACE_STMT, trace, nullptr);
  tw::store::list_tasks(*c, p.big);
  sqlite3_trace_v2(c->db(), 0, nullptr, nullptr);
  p.list_sql = captured_sql;

  p.transcript = tw::session::claude_session_files(false, project.string(), kHistorySession).transcript;
  fs::create_directories(p.transcript.parent_path());
  if (history_bytes > 0) tw::bench::generate(p.transcript, history_bytes);
  return p;
}

// ---- the measurements ----

void history(Client& ws, const Running& prog, const Prepared& p, int loads) {
  const double file_mb = static_cast<double>(fs::file_size(p.transcript)) / 1e6;
  const long rss_before = proc_status(prog.pid)["VmRSS"];
  std::vector<double> ours, jq;
  long rss_after_one = 0, hwm_after_one = 0;
  size_t answer_bytes = 0, entries = 0;
  for (int i = 0; i < loads; ++i) {
    double ref = run_tool({"jq", "-c", ".", p.transcript.string()}, "/dev/null");
    if (ref < 0) throw std::runtime_error("jq -c . failed");
    jq.push_back(ref);
    auto t0 = Steady::now();
    std::string answer = ws.call_raw("load_history", {{"taskId", p.history_task}});
    ours.push_back(ms_since(t0));
    answer_bytes = answer.size();
    if (i == 0) {
      Json parsed = Json::parse(answer);
      if (!parsed.contains("ok") || !parsed["ok"].is_array() || parsed["ok"].empty()) {
        throw std::runtime_error("load_history answered " + answer.substr(0, 300));
      }
      entries = parsed["ok"].size();
      // Whatever the program holds on to settles within a moment of the answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto st = proc_status(prog.pid);
      rss_after_one = st["VmRSS"];
      hwm_after_one = st["VmHWM"];
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rss_after_all = proc_status(prog.pid)["VmRSS"];
  const double speedup = median(jq) / median(ours);
  const double rss_x = static_cast<double>(rss_after_all) / static_cast<double>(rss_after_one);
  // The load's own peak: what the process grew by over where it stood before.
  const double peak_x = static_cast<double>(hwm_after_one - rss_before) / 1024.0 / file_mb;
  std::printf("load_history, %.1f MB transcript (%zu entries, %.1f MB answer), median of %d\n", file_mb, entries,
              static_cast<double>(answer_bytes) / 1e6, loads);
  std::printf("  over the wire:   %8.1f ms\n", median(ours));
  std::printf("  jq -c . FILE:    %8.1f ms\n", median(jq));
  std::printf("  speedup jq/ours = %.2f (target >= 3): %s\n", speedup, speedup >= 3 ? "met" : "NOT MET");
  std::printf("  RSS before %.0f MB, after one load %.0f MB, after %d loads %.0f MB: x%.2f (target <= 1.5): %s\n",
              rss_before / 1024.0, rss_after_one / 1024.0, loads, rss_after_all / 1024.0, rss_x,
              rss_x <= 1.5 ? "met" : "NOT MET");
  std::printf("  peak RSS during the first load %.0f MB, %.0f MB over the start = %.2fx the file (target <= 2): %s\n",
              hwm_after_one / 1024.0, (hwm_after_one - rss_before) / 1024.0, peak_x, peak_x <= 2 ? "met" : "NOT MET");
}

void list_tasks(Client& ws, const Running& prog, const Prepared& p, int tasks, int runs) {
  std::vector<double> ours, shell;
  size_t bytes = 0;
  double program_cpu = 0, client_cpu = 0;
  for (int r = 0; r < runs; ++r) {
    double ref = run_tool({"sqlite3", "-json", p.db.string(), p.list_sql}, "/dev/null");
    if (ref < 0) throw std::runtime_error("sqlite3 -json failed");
    shell.push_back(ref);
    const double cpu0 = cpu_seconds(prog.pid), client0 = own_cpu_seconds();
    auto t0 = Steady::now();
    std::string answer = ws.call_raw("list_tasks", {{"workspaceId", p.big}});
    ours.push_back(ms_since(t0));
    program_cpu += cpu_seconds(prog.pid) - cpu0;
    client_cpu += own_cpu_seconds() - client0;
    bytes = answer.size();
    if (r == 0 && Json::parse(answer)["ok"].size() != static_cast<size_t>(tasks)) {
      throw std::runtime_error("list_tasks answered the wrong count");
    }
  }
  const double ratio = median(ours) / median(shell);
  std::printf("list_tasks, %d tasks (%.1f MB answer), median of %d\n", tasks, static_cast<double>(bytes) / 1e6, runs);
  std::printf("  over the wire:   %8.2f ms\n", median(ours));
  std::printf("  sqlite3 -json:   %8.2f ms\n", median(shell));
  std::printf("  ratio ours/sqlite3 = %.3f (target <= 1.0): %s\n", ratio, ratio <= 1.0 ? "met" : "NOT MET");
  // Where the wall time goes: the program writing the answer, the page reading it.
  std::printf("  CPU a call: program %.1f ms, reading client %.1f ms\n", program_cpu * 1000 / runs,
              client_cpu * 1000 / runs);
}

void latency(Client& ws, const Prepared& p, int calls) {
  std::vector<double> ten, one, empty;
  size_t ten_bytes = 0, one_bytes = 0;
  for (int i = 0; i < calls; ++i) {
    auto t_empty = Steady::now();
    ws.call_raw("voice_available", Json::object());
    empty.push_back(ms_since(t_empty));
    auto t0 = Steady::now();
    ten_bytes = ws.call_raw("list_tasks", {{"workspaceId", p.ten}}).size();
    ten.push_back(ms_since(t0));
    t0 = Steady::now();
    one_bytes = ws.call_raw("list_tasks", {{"workspaceId", p.one}}).size();
    one.push_back(ms_since(t0));
  }
  const double m = median(ten);
  std::printf("answer latency, %d calls each\n", calls);
  std::printf("  list_tasks of 10 tasks (%zu bytes): median %.3f ms, p90 %.3f ms (target < 2 ms): %s\n", ten_bytes, m,
              percentile(ten, 0.9), m < 2 ? "met" : "NOT MET");
  std::printf("  list_tasks of 1 task (%zu bytes):   median %.3f ms, p90 %.3f ms\n", one_bytes, median(one),
              percentile(one, 0.9));
  std::printf("  voice_available (a bare round trip): median %.3f ms, p90 %.3f ms\n", median(empty),
              percentile(empty, 0.9));
}

void live_events(Client& ws, const Running& prog, const Prepared& p, const std::string& fake, int events) {
  ws.call("set_cli_path", {{"kind", "claude"}, {"value", fake}});
  Json task = ws.call("create_task", {{"workspaceId", p.project},
                                      {"title", "stream"},
                                      {"model", "sonnet"},
                                      {"effort", "high"},
                                      {"permissionMode", "bypassPermissions"},
                                      {"cliKind", "claude"}});
  const int64_t id = task["id"];
  const std::string name = "\"event/" + std::to_string(id) + "\"";
  Json text = {{"kind", "text"}, {"text", "stream please"}};
  ws.call("send_message", {{"taskId", id}, {"parts", {text}}, {"displaySegments", {text}}});
  // Events that came before the answer are kept by the client and counted below.
  long deltas = 0, total = 0;
  std::optional<Steady::time_point> first;
  double cpu0 = 0, client_cpu0 = 0;
  Steady::time_point last;
  const auto deadline = Steady::now() + std::chrono::minutes(5);
  for (;;) {
    if (Steady::now() > deadline) throw std::runtime_error("the stream did not finish");
    std::string m = ws.next_event();
    if (m.find("\"task/status\"") != std::string::npos && m.find("\"success\"") != std::string::npos &&
        m.find("\"taskId\":" + std::to_string(id)) != std::string::npos) {
      break;
    }
    if (m.find(name) == std::string::npos) continue;
    if (!first) {
      first = Steady::now();
      cpu0 = cpu_seconds(prog.pid);
      client_cpu0 = own_cpu_seconds();
    }
    ++total;
    if (m.find("\"kind\":\"assistant_") != std::string::npos) ++deltas;
    last = Steady::now();
  }
  const double cpu = cpu_seconds(prog.pid) - cpu0;
  const double client_cpu = own_cpu_seconds() - client_cpu0;
  const double secs = std::chrono::duration<double>(last - *first).count();
  const double rate = static_cast<double>(total) / secs;
  std::printf("live events from a fake claude streaming %d deltas\n", events);
  std::printf("  %ld events (%ld of them text) in %.2f s: %.0f events/s (target >= 50000): %s\n", total, deltas, secs, rate,
              rate >= 50000 ? "met" : "NOT MET");
  std::printf("  backend CPU %.2f s: %.1f us per event (this client: %.1f us per event)\n", cpu,
              cpu * 1e6 / static_cast<double>(total), client_cpu * 1e6 / static_cast<double>(total));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int tasks = int_flag(argc, argv, "tasks", 10000);
  const int history_mb = int_flag(argc, argv, "history-mb", 100);
  const int loads = std::max(2, int_flag(argc, argv, "loads", 10));
  const int runs = std::max(3, int_flag(argc, argv, "runs", 9));
  const int events = int_flag(argc, argv, "events", 200000);
  const int calls = std::max(10, int_flag(argc, argv, "latency-calls", 300));

  tw::bench::BenchHome root("wire");
  // The fake CLI reads how much to stream from the environment the program passes on.
  setenv("FAKE_STREAM_EVENTS", std::to_string(events).c_str(), 1);
  Prepared p;
  return tw::bench::run_against_program(
      "wire_bench", program, root,
      [&] { p = prepare(root.root(), root / "data", tasks, static_cast<size_t>(history_mb) * 1000 * 1000); },
      [&](const Running& prog, Client& ws) {
        // Memory first, in a process that has answered nothing large yet.
        history(ws, prog, p, loads);
        list_tasks(ws, prog, p, tasks, runs);
        // The small answers beside the 10,000-task workspace, as in a long-used database.
        latency(ws, p, calls);
        live_events(ws, prog, p, TW_BENCH_FAKE_CLAUDE, events);
      });
}
