// The group chat measured through the running program, over its WebSocket as the window
// reaches it, with fake `claude` members (fake_member_claude):
//   - a task in no group streams 1,000,000 text deltas while a group chat exists: events
//     per second at the page, the backend's CPU per event, and the backend's read system
//     calls per event (every store call reads the database file, so a store call per event
//     would show as at least one; target: far below one);
//   - five members stream 2,000 deltas a second each for a few seconds in one round ("@所有人"):
//     `groupchat/<id>` events per member and second at the page over the member's stream
//     (target: at most 25), beside the busiest single second;
//   - relay latency: member A answers "@B" and ends its turn; from the moment A's process
//     writes its result to the moment B's process reads its prompt, p50 and p99 over the
//     rounds (the first round, which starts B's process, reported apart); the program's disk
//     syncs per round (through perf's syscall counters, when perf can count); the same
//     latency beside a neighbour that syncs its own writes in a loop.
//
//   group_chat_bench [--program=PATH] [--events=N] [--members=N] [--rate=N] [--seconds=S]
//                    [--rounds=N]
//
// Exits 0 once measured (targets are reported, not enforced); 1 when something could not be
// set up or a call failed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../common/measure.h"
#include "../common/program.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using tw::bench::Running;
using tw::bench::WsClient;

using tw::bench::flag;
using tw::bench::percentile;

int int_flag(int argc, char** argv, const std::string& name, int fallback) {
  return std::atoi(flag(argc, argv, name, std::to_string(fallback)).c_str());
}

// One field of /proc/<pid>/io ("syscr", "read_bytes", …).
long proc_io(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/io");
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string event_name(const std::string& m) {
  auto start = m.find("\"event\":\"");
  if (start == std::string::npos) return "";
  start += 9;
  return m.substr(start, m.find('"', start) - start);
}

std::vector<std::string> make_members(WsClient& ws, const std::vector<std::string>& names) {
  std::vector<std::string> ids;
  for (const auto& name : names) {
    ids.push_back(ws.call("create_group_member", {{"name", name},
                                                  {"description", "bench member"},
                                                  {"cliKind", "claude"},
                                                  {"model", ""},
                                                  {"effort", ""},
                                                  {"providerId", ""},
                                                  {"permissionMode", "default"},
                                                  {"avatarEmoji", ""}})["id"]);
  }
  return ids;
}

// Reads events until `done` says so; throws past the deadline.
template <class F>
void read_until(WsClient& ws, std::chrono::seconds limit, F&& done) {
  const auto deadline = Steady::now() + limit;
  for (;;) {
    if (Steady::now() > deadline) throw std::runtime_error("timed out waiting for events");
    if (done(ws.next_event())) return;
  }
}

void task_in_no_group(WsClient& ws, const Running& prog, int64_t workspace, int events) {
  Json task = ws.call("create_task", {{"workspaceId", workspace},
                                      {"title", "stream"},
                                      {"model", "sonnet"},
                                      {"effort", "high"},
                                      {"permissionMode", "bypassPermissions"},
                                      {"cliKind", "claude"}});
  const int64_t id = task["id"];
  const std::string name = "event/" + std::to_string(id);
  Json text = {{"kind", "text"}, {"text", "BURST:" + std::to_string(events)}};
  ws.call("send_message", {{"taskId", id}, {"parts", {text}}, {"displaySegments", {text}}});
  long seen = 0;
  bool started = false;
  long syscr0 = 0;
  double cpu0 = 0;
  Steady::time_point first, last;
  read_until(ws, std::chrono::seconds(600), [&](const std::string& m) {
    const std::string ev = event_name(m);
    if (ev == "task/status" && m.find("\"taskId\":" + std::to_string(id)) != std::string::npos &&
        m.find("\"success\"") != std::string::npos) {
      return true;
    }
    if (ev != name) return false;
    if (!started) {
      started = true;
      first = Steady::now();
      syscr0 = proc_io(prog.pid, "syscr");
      cpu0 = cpu_seconds(prog.pid);
    }
    ++seen;
    last = Steady::now();
    return false;
  });
  const long syscr = proc_io(prog.pid, "syscr") - syscr0;
  const double cpu = cpu_seconds(prog.pid) - cpu0;
  const double secs = std::chrono::duration<double>(last - first).count();
  const double per_event = static_cast<double>(syscr) / static_cast<double>(seen);
  std::printf("a task in no group streaming %d deltas beside a group chat\n", events);
  std::printf("  %ld events in %.2f s: %.0f events/s; backend CPU %.2f us per event\n", seen, secs,
              static_cast<double>(seen) / secs, cpu * 1e6 / static_cast<double>(seen));
  std::printf("  backend read system calls: %ld, %.4f per event (a store call per event would be >= 1): %s\n", syscr,
              per_event, per_event < 0.1 ? "met" : "NOT MET");
}

void members_streaming(WsClient& ws, int64_t workspace, int members, int rate, int seconds) {
  std::vector<std::string> names;
  for (int i = 1; i <= members; ++i) names.push_back("Streamer" + std::to_string(i));
  std::vector<std::string> ids = make_members(ws, names);
  const int64_t g = ws.call("create_group_chat", {{"workspaceId", workspace}, {"title", "stream"}, {"memberIds", ids}})["id"];
  const std::string live = "groupchat/" + std::to_string(g), records = "groupchat_transcript/" + std::to_string(g);
  const int count = rate * seconds;
  ws.call("send_group_message", {{"groupId", g},
                                 {"content", "@所有人 PACE:" + std::to_string(count) + ":" + std::to_string(rate)},
                                 {"mentions", Json::array()},
                                 {"mentionAll", true}});
  std::map<std::string, std::vector<Steady::time_point>> arrivals;
  std::set<std::string> finished;
  read_until(ws, std::chrono::seconds(120 + seconds), [&](const std::string& m) {
    const std::string ev = event_name(m);
    if (ev == live) {
      Json e = Json::parse(m)["payload"];
      arrivals[e.value("memberId", "")].push_back(Steady::now());
    } else if (ev == records) {
      Json r = Json::parse(m)["payload"];
      if (r["authorKind"] == "member" && r["status"].is_null()) finished.insert(r["authorMemberId"]);
    }
    return finished.size() == ids.size();
  });
  std::printf("%d members streaming %d deltas a second each for %d s\n", members, rate, seconds);
  double worst_rate = 0;
  size_t worst_window = 0;
  for (const auto& id : ids) {
    const auto& at = arrivals[id];
    // The busiest second of the member's stream as the page saw it: events within any
    // window of one second. Delivery jitter can squeeze two events closer than they left.
    size_t busiest = 0;
    for (size_t i = 0, j = 0; i < at.size(); ++i) {
      while (at[i] - at[j] >= std::chrono::seconds(1)) ++j;
      busiest = std::max(busiest, i - j + 1);
    }
    const double span = at.size() > 1 ? std::chrono::duration<double>(at.back() - at.front()).count() : 0;
    const double per_second = span > 0 ? static_cast<double>(at.size() - 1) / span : 0;
    std::printf("  %s: %zu events over %.2f s = %.1f a second, busiest second %zu\n", id.c_str(), at.size(), span,
                per_second, busiest);
    worst_rate = std::max(worst_rate, per_second);
    worst_window = std::max(worst_window, busiest);
  }
  std::printf("  groupchat events of one member per second: at most %.1f (target <= 25): %s; busiest second seen %zu\n",
              worst_rate, worst_rate <= 25 ? "met" : "NOT MET", worst_window);
}

// A disk-busy neighbour: a child that writes a page and syncs it, over and over, to a file
// of its own, as another program's database or build would. Ended by the destructor.
class SyncingNeighbour {
 public:
  explicit SyncingNeighbour(const fs::path& file) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      char page[4096] = {};
      for (off_t at = 0;; at = (at + 4096) % (64 << 20)) {
        if (::pwrite(fd, page, sizeof page, at) < 0 || ::fdatasync(fd) != 0) _exit(1);
      }
    }
    if (pid_ < 0) throw std::runtime_error("fork");
  }
  ~SyncingNeighbour() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The program's disk syncs (fsync and fdatasync, every thread) while it lives, counted by the
// kernel's syscall tracepoints through `perf stat`; none when perf cannot count them here.
class SyncCounter {
 public:
  SyncCounter(pid_t program, const fs::path& out) : out_(out) {
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      const std::string p = std::to_string(program);
      execlp("perf", "perf", "stat", "-x", ",", "-e", "syscalls:sys_enter_fdatasync,syscalls:sys_enter_fsync", "-p",
             p.c_str(), "-o", out.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // perf attaches in a moment; syncs before that go uncounted.
    usleep(300000);
  }
  // Stops counting; answers the count, or -1.
  long stop() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::ifstream in(out_);
    long total = -1;
    for (std::string line; std::getline(in, line);) {
      if (line.find("sys_enter_f") == std::string::npos) continue;
      if (line.find("not supported") != std::string::npos || line.find("not counted") != std::string::npos) return -1;
      total = std::max(total, 0L) + std::atol(line.c_str());
    }
    return total;
  }

 private:
  pid_t pid_ = -1;
  fs::path out_;
};

struct RelayRounds {
  std::vector<double> relay, start;  // ms, rounds after the first
  double first = 0;                  // ms, the first round
  size_t b_processes = 0;
};

// `rounds` rounds of "@A RELAY:A>B": from A's result to B's prompt read, and from the
// user's send to A's prompt read.
RelayRounds relay_rounds(WsClient& ws, int64_t g, const std::vector<std::string>& ids, const fs::path& log, int rounds) {
  const std::string records = "groupchat_transcript/" + std::to_string(g);
  fs::remove(log);
  std::vector<double> sent;  // CLOCK_MONOTONIC seconds, as the members log them
  for (int round = 0; round < rounds; ++round) {
    sent.push_back(std::chrono::duration<double>(Steady::now().time_since_epoch()).count());
    ws.call("send_group_message", {{"groupId", g}, {"content", "@A RELAY:A>B"}, {"mentions", {ids[0]}}, {"mentionAll", false}});
    read_until(ws, std::chrono::seconds(60), [&](const std::string& m) {
      if (event_name(m) != records) return false;
      Json r = Json::parse(m)["payload"];
      return r["authorMemberId"] == ids[1] && r["status"].is_null();
    });
  }
  std::vector<double> results, a_reads, b_reads;
  std::set<long> b_processes;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Json e = Json::parse(line);
    const double at = e["at"].get<double>();
    if (e["kind"] == "result") {
      results.push_back(at);
    } else if (e["member"] == "A") {
      a_reads.push_back(at);
    } else {
      b_reads.push_back(at);
      b_processes.insert(e["pid"].get<long>());
    }
  }
  const auto n = static_cast<size_t>(rounds);
  if (results.size() != n || a_reads.size() != n || b_reads.size() != n) {
    throw std::runtime_error("the members logged " + std::to_string(results.size()) + " results and " +
                             std::to_string(a_reads.size() + b_reads.size()) + " reads for " + std::to_string(rounds) +
                             " rounds");
  }
  RelayRounds out;
  out.first = (b_reads[0] - results[0]) * 1000;
  out.b_processes = b_processes.size();
  for (size_t i = 1; i < n; ++i) {
    out.relay.push_back((b_reads[i] - results[i]) * 1000);
    out.start.push_back((a_reads[i] - sent[i]) * 1000);
  }
  return out;
}

// `log` is the members' log; `scratch` a folder for the counter's and the neighbour's files.
void relay_latency(WsClient& ws, const Running& prog, int64_t workspace, const fs::path& log, const fs::path& scratch,
                   int rounds) {
  std::vector<std::string> ids = make_members(ws, {"A", "B"});
  const int64_t g = ws.call("create_group_chat", {{"workspaceId", workspace}, {"title", "relay"}, {"memberIds", ids}})["id"];
  ws.call("update_group_settings",
          {{"groupId", g}, {"relayLimit", 10}, {"yolo", false}, {"autoCompact", false}, {"compactThreshold", 0.85}});
  RelayRounds calm = relay_rounds(ws, g, ids, log, rounds);
  std::printf("relay latency from A's result to B's prompt, %d rounds (B's turns served by %zu processes)\n", rounds,
              calm.b_processes);
  std::printf("  first round (starts B's process): %.2f ms\n", calm.first);
  std::printf("  later rounds: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(calm.relay, 0.5),
              percentile(calm.relay, 0.99), percentile(calm.relay, 1.0));
  std::printf("  beside it, the user's send_group_message to A's prompt: p50 %.2f ms, p99 %.2f ms\n",
              percentile(calm.start, 0.5), percentile(calm.start, 0.99));

  // Syncs of whole rounds (the user's message, A's turn, the relay, B's turn), counted apart
  // from the timed rounds since the counter itself costs a little.
  const int counted = std::max(10, rounds / 4);
  SyncCounter counter(prog.pid, scratch / "syncs.txt");
  relay_rounds(ws, g, ids, log, counted);
  const long syncs = counter.stop();
  if (syncs < 0) {
    std::printf("  disk syncs per round: not counted (perf cannot count syscalls here)\n");
  } else {
    std::printf("  disk syncs per round (user message, A's turn, relay, B's turn): %.1f over %d rounds\n",
                static_cast<double>(syncs) / counted, counted);
  }

  SyncingNeighbour neighbour(scratch / "neighbour.bin");
  RelayRounds busy = relay_rounds(ws, g, ids, log, rounds);
  std::printf("  beside a disk-busy neighbour (a process syncing 4 KB writes in a loop): p50 %.2f ms, p99 %.2f ms "
              "(target p50 < 80 ms): %s\n",
              percentile(busy.relay, 0.5), percentile(busy.relay, 0.99),
              percentile(busy.relay, 0.5) < 80 ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int events = int_flag(argc, argv, "events", 1000000);
  const int members = std::max(1, int_flag(argc, argv, "members", 5));
  const int rate = std::max(1, int_flag(argc, argv, "rate", 2000));
  const int seconds = std::max(1, int_flag(argc, argv, "seconds", 3));
  const int rounds = std::max(2, int_flag(argc, argv, "rounds", 200));

  tw::bench::BenchHome root("group");
  setenv("FAKE_MEMBER_LOG", (root / "members.jsonl").c_str(), 1);
  return tw::bench::run_against_program("group_chat_bench", program, root, [&](const Running& prog, WsClient& ws) {
    ws.call("set_cli_path", {{"kind", "claude"}, {"value", TW_BENCH_FAKE_MEMBER}});
    const int64_t workspace = ws.call("open_workspace", {{"path", (root / "project").string()}})["id"];
    // A chat lives beside the plain task, as in a workspace that uses both.
    std::vector<std::string> ids = make_members(ws, {"Idle1", "Idle2"});
    ws.call("create_group_chat", {{"workspaceId", workspace}, {"title", "idle"}, {"memberIds", ids}});
    task_in_no_group(ws, prog, workspace, events);
    members_streaming(ws, workspace, members, rate, seconds);
    relay_latency(ws, prog, workspace, root / "members.jsonl", root / "cache", rounds);
  });
}
