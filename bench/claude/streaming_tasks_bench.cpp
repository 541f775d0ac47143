// Many Claude Code tasks streaming at once, through the running program over its WebSocket
// as the window drives them, against the same CLIs run by hand side by side: the pinned
// real `claude` of tests/peers on the loopback fake Messages API of tests/peers, which
// streams each a reply of realistic size (`--deltas` text deltas of a few words each,
// `--delta-ms` apart). A round sends one message to each of `--tasks` fresh tasks at once
// and times it to the last turn's end (its `task/status`); the anchor starts as many
// `claude -p` with the same prompt on the same model server and times it to the last exit.
// The two alternate within the run, the first of a round swapping each round. Every task's
// streamed text must be the whole reply, in order.
//
// With --marks=1 each round also prints when the turns showed their first and last text and
// ended, for the program and the straight command lines; with --checkpoints=0 the program
// takes no code checkpoint before a turn (they are on by default).
//
// Beside them a second page lists a workspace of 8 tasks (`list_tasks`) every 5 ms: its
// latency beside the streaming tasks, beside the CLIs run by hand (the machine equally
// busy, the program idle) and at rest. Beside each figure, from the kernel's counts, how
// long the program's threads ran and how long they were ready to run but waiting for a CPU,
// and how long the calling thread waited so: on a machine busier than its cores, a slow
// answer is mostly such waits at the hand-offs between threads.
//
//   streaming_tasks_bench [--program=PATH] [--tasks=20] [--rounds=5] [--deltas=600]
//                         [--delta-ms=0] [--marks=1] [--checkpoints=0]
//
// Targets: the program's time at most 1.1x the CLIs' (median over rounds), the small
// call's p99 beside the streaming tasks under 10 ms. Exits 0 once measured (the targets
// are reported, not enforced); 1 when something could not be set up or a turn went wrong.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/measure.h"
#include "common/program.h"
#include "drivers/claude/wire.h"
#include "support/agent_task.h"
#include "support/real_cli.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using tw::bench::flag;
using tw::bench::ms_since;
using tw::bench::percentile;
using tw::bench::Running;
using tw::bench::WsClient;

// The reply fake_anthropic.py streams for "LONG_REPLY:<count>", delta by delta.
std::vector<std::string> long_reply(int count) {
  static const char* words[] = {"the",    "store",  "keeps", "every",  "event", "of",
                                "a",      "turn",   "in",    "order,", "and",   "its",
                                "reader", "hands",  "each",  "line",   "on",    "to",
                                "the",    "window", "as",    "it",     "comes."};
  const int n = static_cast<int>(std::size(words));
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string d;
    for (int j = 0; j < 3 + i % 3; ++j) {
      if (j) d += ' ';
      d += words[(i * 7 + j) % n];
    }
    out.push_back(d + " " + std::to_string(i) + " ");
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

// How long threads ran and how long they were runnable but waiting for a CPU, in ms, from
// the kernel's per-thread counts (/proc/PID/task/TID/schedstat).
struct SchedTimes {
  double ran = 0, waited = 0;
  SchedTimes operator-(const SchedTimes& o) const { return {ran - o.ran, waited - o.waited}; }
  SchedTimes& operator+=(const SchedTimes& o) {
    ran += o.ran;
    waited += o.waited;
    return *this;
  }
};

SchedTimes thread_times(const fs::path& task) {
  std::ifstream in(task / "schedstat");
  double ran = 0, waited = 0;
  if (!(in >> ran >> waited)) return {};
  return {ran / 1e6, waited / 1e6};
}

// Summed over the process's threads.
SchedTimes process_times(pid_t pid) {
  SchedTimes t;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    t += thread_times(task.path());
  return t;
}

// Small-call latencies, sorted by what ran beside them.
enum Phase { kRest, kOurs, kByHand, kStraight, kIdle };

class Probe {
 public:
  Probe(const Running& prog, int64_t workspace) {
    thread_ = std::thread([=, this] {
      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      try {
        WsClient page(prog.port, prog.token);
        while (!stop_) {
          const int phase = phase_;
          const auto start = Steady::now();
          Json tasks = page.call("list_tasks", {{"workspaceId", workspace}});
          const double ms = ms_since(start);
          if (tasks.size() != 8)
            throw std::runtime_error("list_tasks answered " + std::to_string(tasks.size()));
          if (phase != kIdle && phase == phase_) {
            std::lock_guard lock(mu_);
            ms_[phase].push_back(ms);
          }
          page.pending.clear();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(mu_);
        failure_ = e.what();
      }
    });
  }
  ~Probe() { finish(); }
  void phase(Phase p) { phase_ = p; }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (!failure_.empty()) throw std::runtime_error("the small call failed: " + failure_);
  }
  std::vector<double> ms(Phase p) {
    std::lock_guard lock(mu_);
    return ms_[p];
  }
  // The calling thread's own times so far.
  SchedTimes times() const {
    return tid_ ? thread_times("/proc/self/task/" + std::to_string(tid_.load())) : SchedTimes{};
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> phase_{kIdle};
  std::atomic<pid_t> tid_{0};
  std::mutex mu_;
  std::map<int, std::vector<double>> ms_;
  std::string failure_;
  std::thread thread_;
};

int64_t make_task(WsClient& page, int64_t workspace, const std::string& title) {
  return page.call("create_task", {{"workspaceId", workspace},
                                   {"title", title},
                                   {"model", "sonnet"},
                                   {"effort", "high"},
                                   {"permissionMode", "bypassPermissions"},
                                   {"cliKind", "claude"}})["id"];
}

// CPU seconds the process has used so far (user and system).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// How many processes have `parent` as their parent.
int children_of(pid_t parent) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    n += ppid == parent;
  }
  return n;
}

// Waits (up to 30 s) until the program has no child left: the next round starts on a
// machine the last one's processes no longer use.
void wait_children_gone(pid_t program) {
  const auto until = Steady::now() + std::chrono::seconds(30);
  while (children_of(program) > 0) {
    if (Steady::now() > until) throw std::runtime_error("the stopped tasks' processes did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// When each turn of a round showed its first and last text and ended, in ms from the start
// of the round: where the time between the two ways goes.
struct Marks {
  std::map<int64_t, double> answer, init, first, last, end;
  void text(int64_t turn, double ms) {
    first.emplace(turn, ms);
    last[turn] = ms;
  }
};

struct OursRound {
  double seconds = 0;
  double program_cpu = 0;
  Marks marks;
  std::vector<int64_t> tasks;
};

// Ends the round's tasks' processes, waiting until they are gone.
void stop_tasks(const Running& prog, WsClient& page, const std::vector<int64_t>& tasks) {
  for (int64_t id : tasks) page.call("stop_task", {{"taskId", id}});
  page.pending.clear();
  wait_children_gone(prog.pid);
}

// One message to each of `count` fresh tasks at once, to the last turn's end.
OursRound run_ours(const Running& prog, WsClient& page, int64_t workspace, int count,
                   const std::string& prompt, const std::string& expected, int round) {
  std::vector<int64_t> tasks;
  for (int i = 0; i < count; ++i)
    tasks.push_back(
        make_task(page, workspace, "r" + std::to_string(round) + "-" + std::to_string(i)));
  page.pending.clear();
  std::map<int64_t, std::string> text;
  std::set<int64_t> ended;
  const std::string prefix = "{\"event\":\"event/";
  const double cpu0 = cpu_seconds(prog.pid);
  const auto t0 = Steady::now();
  Json part = {{"kind", "text"}, {"text", prompt}};
  for (size_t i = 0; i < tasks.size(); ++i) {
    page.send(Json{{"id", 1000000 + round * 1000 + static_cast<int>(i)},
                   {"cmd", "send_message"},
                   {"args", {{"taskId", tasks[i]}, {"parts", {part}}, {"displaySegments", {part}}}}}
                  .dump());
  }
  size_t answered = 0;
  Marks marks;
  while (ended.size() < tasks.size() || answered < tasks.size()) {
    const std::string m = page.read_message();
    if (m.rfind("{\"id\":", 0) == 0) {
      if (m.find("\"ok\"") == std::string::npos)
        throw std::runtime_error("send_message failed: " + m.substr(0, 300));
      marks.answer[static_cast<int64_t>(answered)] = ms_since(t0);
      ++answered;
      continue;
    }
    if (m.find("\"task/status\"") != std::string::npos) {
      Json e = Json::parse(m)["payload"];
      const int64_t id = e["taskId"];
      const std::string status = e["status"];
      if (status == "running" || std::find(tasks.begin(), tasks.end(), id) == tasks.end()) continue;
      if (status != "success")
        throw std::runtime_error("task " + std::to_string(id) + " ended " + status);
      ended.insert(id);
      marks.end[id] = ms_since(t0);
      continue;
    }
    if (m.rfind(prefix, 0) != 0) continue;
    Json e = Json::parse(m);
    const int64_t id = std::atoll(e["event"].get<std::string>().c_str() + 6);
    const Json& p = e["payload"];
    if (p.value("kind", "") == "init") marks.init[id] = ms_since(t0);
    if (p.value("kind", "") == "assistant_text") {
      text[id] += p.value("text", "");
      marks.text(id, ms_since(t0));
    }
  }
  OursRound r;
  r.marks = std::move(marks);
  r.seconds = ms_since(t0) / 1000.0;
  r.program_cpu = cpu_seconds(prog.pid) - cpu0;
  for (int64_t id : tasks) {
    if (text[id] != expected) {
      throw std::runtime_error("task " + std::to_string(id) + " streamed " +
                               std::to_string(text[id].size()) + " bytes of text, not the " +
                               std::to_string(expected.size()) + " of the reply");
    }
  }
  r.tasks = std::move(tasks);
  return r;
}

// `count` `claude -p --model sonnet <prompt>` side by side in `cwd`, as a user would run
// them, to the last one's exit.
double run_by_hand(const fs::path& cli, const fs::path& cwd, const fs::path& out_dir, int count,
                   const std::string& prompt, const std::string& last_words) {
  std::vector<pid_t> pids;
  std::vector<fs::path> outs;
  const auto t0 = Steady::now();
  for (int i = 0; i < count; ++i) {
    outs.push_back(out_dir / ("claude-" + std::to_string(i) + ".out"));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outs.back().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, (outs.back().string() + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::string program = cli.string();
    std::vector<std::string> args = {program, "-p", "--model", "sonnet", prompt};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    pids.push_back(pid);
  }
  bool failed = false;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  const double seconds = ms_since(t0) / 1000.0;
  for (const auto& out : outs) {
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (failed || text.find(last_words) == std::string::npos) {
      throw std::runtime_error("claude -p did not print the reply: " + out.string());
    }
  }
  return seconds;
}

// The command line and environment the program starts a Claude Code task with, the message
// written to its standard input as the program writes it.
struct Straight {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffer;
  bool done = false;
};

Straight start_straight(const fs::path& cli, const fs::path& cwd, const std::string& prompt,
                        const fs::path& err) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::string program = cli.string();
  // The program's own command line for a new task in this mode, as its driver builds it.
  std::vector<std::string> args =
      tw::claude::build_claude_args(false, "sonnet", tw::store::PermissionMode::kBypassPermissions,
                                    std::nullopt, std::nullopt, std::nullopt);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"CLAUDE_CODE_EFFORT_LEVEL=high",
                                  "CLAUDE_CODE_ENTRYPOINT=tarnwheel"};
  for (char** e = environ; *e; ++e) env.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Straight s;
  const int rc = posix_spawn(&s.pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  s.in = in[1];
  s.out = out[0];
  Json part = {{"type", "text"}, {"text", prompt}};
  const std::string line =
      Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", {part}}}}}.dump() + "\n";
  if (write(s.in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("write");
  return s;
}

// Whether the lines read so far hold the turn's result; throws on a result that is not the
// whole reply.
bool take_result(Straight& s, const std::string& expected, Marks& marks, int64_t turn, double ms) {
  for (size_t nl; (nl = s.buffer.find('\n')) != std::string::npos; s.buffer.erase(0, nl + 1)) {
    const std::string line = s.buffer.substr(0, nl);
    if (line.find("\"subtype\":\"init\"") != std::string::npos) marks.init[turn] = ms;
    if (line.find("\"text_delta\"") != std::string::npos) marks.text(turn, ms);
    if (line.find("\"type\":\"result\"") == std::string::npos) continue;
    marks.end[turn] = ms;
    Json r = Json::parse(line);
    if (r.value("is_error", true) || r.value("result", "") != expected) {
      throw std::runtime_error("the straight CLI's result is not the reply: " +
                               line.substr(0, 300));
    }
    return true;
  }
  return false;
}

// `count` of the program's own Claude Code command lines started straight, side by side,
// to the last one's result line (as the program's turn ends there).
double run_straight(const fs::path& cli, const fs::path& cwd, const fs::path& out_dir, int count,
                    const std::string& prompt, const std::string& expected, Marks& marks) {
  std::vector<Straight> runs;
  const auto t0 = Steady::now();
  for (int i = 0; i < count; ++i) {
    runs.push_back(
        start_straight(cli, cwd, prompt, out_dir / ("straight-" + std::to_string(i) + ".err")));
  }
  for (size_t left = runs.size(); left > 0;) {
    std::vector<pollfd> fds;
    for (auto& r : runs) fds.push_back({r.done ? -1 : r.out, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 60000) <= 0)
      throw std::runtime_error("the straight CLIs stalled");
    for (size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].done || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      const ssize_t n = read(runs[i].out, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("a straight CLI ended before its result");
      runs[i].buffer.append(buf, static_cast<size_t>(n));
      if (take_result(runs[i], expected, marks, static_cast<int64_t>(i), ms_since(t0))) {
        runs[i].done = true;
        --left;
      }
    }
  }
  const double seconds = ms_since(t0) / 1000.0;
  for (auto& r : runs) {
    close(r.in);  // the CLI ends when its input does
    close(r.out);
    waitpid(r.pid, nullptr, 0);
  }
  return seconds;
}

// The requests the model server has logged so far, by path and model, e.g. "/v1/messages claude-x".
std::map<std::string, int> requests(const fs::path& log) {
  std::map<std::string, int> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    Json e = Json::parse(line, nullptr, false);
    if (e.is_discarded()) continue;
    ++out[e.value("path", "?") + " " + e.value("model", "?") +
          (e.value("stream", false) ? " stream" : "")];
  }
  return out;
}

std::string marks_line(const Marks& m) {
  const auto spread = [](const std::map<int64_t, double>& at) {
    std::vector<double> v;
    for (const auto& [turn, ms] : at) v.push_back(ms);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f/%.0f", tw::bench::median(v),
                  v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    return std::string(buf);
  };
  return (m.answer.empty() ? std::string() : "answered " + spread(m.answer) + ", ") + "init " +
         spread(m.init) + ", first text " + spread(m.first) + ", last text " + spread(m.last) +
         ", end " + spread(m.end) + " ms (median/max)";
}

// The threads' times at one moment: the program's, summed, and the calling thread's.
struct Snapshot {
  SchedTimes program, caller;
  Steady::time_point at;
};

// What the threads did over the stretches of one phase.
struct Spent {
  SchedTimes program, caller;
  double ms = 0;
  void add(const Snapshot& from, const Snapshot& to) {
    program += to.program - from.program;
    caller += to.caller - from.caller;
    ms += std::chrono::duration<double, std::milli>(to.at - from.at).count();
  }
  std::string line() const {
    if (ms <= 0) return "no time";
    const double per_second = 1000 / ms;
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "a second: the program's threads ran %.0f ms and waited for a CPU %.0f ms; the "
                  "calling thread waited %.1f ms",
                  program.ran * per_second, program.waited * per_second,
                  caller.waited * per_second);
    return buf;
  }
};

std::string latency_line(std::vector<double> ms) {
  if (ms.empty()) return "no calls";
  char buf[160];
  std::snprintf(buf, sizeof buf, "%zu calls: p50 %.2f ms, p99 %.2f ms, max %.2f ms", ms.size(),
                percentile(ms, 0.5), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int count = std::max(1, std::atoi(flag(argc, argv, "tasks", "20").c_str()));
  const int rounds = std::max(1, std::atoi(flag(argc, argv, "rounds", "5").c_str()));
  const int deltas = std::max(2, std::atoi(flag(argc, argv, "deltas", "600").c_str()));
  const std::string delta_ms = flag(argc, argv, "delta-ms", "0");
  const bool show_marks = flag(argc, argv, "marks", "0") == "1";
  const bool checkpoints = flag(argc, argv, "checkpoints", "1") == "1";
  const fs::path cli = tw::testing::real_cli("claude");
  if (cli.empty()) {
    std::fprintf(stderr, "streaming_tasks_bench: %s\n", tw::testing::kPeersMissing);
    return 1;
  }
  tw::bench::BenchHome home("streaming");
  fs::create_directories(home / "by-hand");
  std::optional<tw::testkit::FakeModel> api;
  try {
    api.emplace(home / "api.log", "fake_anthropic.py",
                std::map<std::string, std::string>{{"FAKE_ANTHROPIC_DELTA_MS", delta_ms}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "streaming_tasks_bench: %s\n", e.what());
    return 1;
  }
  // The program and the CLIs run by hand see the same model server and folders.
  for (const auto& [k, v] : tw::testing::real_claude_env(*api, home / "tmp"))
    setenv(k.c_str(), v.c_str(), 1);
  unsetenv("ANTHROPIC_AUTH_TOKEN");
  const std::string prompt = "Explain the design at length. LONG_REPLY:" + std::to_string(deltas);
  const std::vector<std::string> reply = long_reply(deltas);
  const std::string expected = joined(reply);
  std::string last_words = reply.back();
  while (!last_words.empty() && last_words.back() == ' ') last_words.pop_back();

  std::printf(
      "%d Claude Code tasks at once, a reply of %d deltas (%zu bytes), %s ms apart; %d rounds\n",
      count, deltas, expected.size(), delta_ms.c_str(), rounds);
  std::printf("load average before: %s\n", tw::bench::load_average().c_str());
  return tw::bench::run_against_program(
      "streaming_tasks_bench", program, home, [&](const Running& prog, WsClient& page) {
        page.call("set_cli_path", {{"kind", "claude"}, {"value", cli.string()}});
        if (!checkpoints) page.call("set_code_checkpoints_enabled", {{"value", false}});
        fs::create_directories(home / "project/quiet");
        const int64_t busy =
            page.call("open_workspace", {{"path", (home / "project").string()}})["id"];
        const int64_t quiet =
            page.call("open_workspace", {{"path", (home / "project/quiet").string()}})["id"];
        for (int i = 0; i < 8; ++i) make_task(page, quiet, "quiet " + std::to_string(i));
        int next_round = 0;  // names the program's fresh tasks
        Probe probe(prog, quiet);
        const auto snap = [&] {
          return Snapshot{process_times(prog.pid), probe.times(), Steady::now()};
        };
        std::map<int, Spent> spent;  // by phase
        probe.phase(kRest);
        const Snapshot rest = snap();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        spent[kRest].add(rest, snap());
        probe.phase(kIdle);
        // The three ways, in the order of a round; the order turns by one each round.
        const fs::path cwd = home / "project";
        const fs::path outs = home / "by-hand";
        const std::vector<std::string> names = {"the program", "claude -p by hand",
                                                "the program's command line straight"};
        std::vector<double> cpu;  // the program's own, to the last turn's end
        Snapshot ours_end;        // when the program's last round had streamed
        std::vector<std::function<double()>> way = {
            [&] {
              const OursRound o = run_ours(prog, page, busy, count, prompt, expected, next_round++);
              ours_end = snap();
              cpu.push_back(o.program_cpu);
              if (show_marks) std::printf("    the program:  %s\n", marks_line(o.marks).c_str());
              probe.phase(kIdle);  // the stops are not the streaming's
              stop_tasks(prog, page, o.tasks);
              return o.seconds;
            },
            [&] { return run_by_hand(cli, cwd, outs, count, prompt, last_words); },
            [&] {
              Marks m;
              const double seconds = run_straight(cli, cwd, outs, count, prompt, expected, m);
              if (show_marks) std::printf("    straight:     %s\n", marks_line(m).c_str());
              return seconds;
            }};
        // One untimed round of each warms the CLI's files into the page cache, and shows that
        // they make the same requests of the model.
        for (size_t w = 0; w < way.size(); ++w) {
          const auto before = requests(home / "api.log");
          way[w]();
          std::printf("  %s asked the model:", names[w].c_str());
          for (const auto& [what, n] : requests(home / "api.log")) {
            const int own = n - (before.count(what) ? before.at(what) : 0);
            if (own) std::printf(" %d x %s;", own, what.c_str());
          }
          std::printf("\n");
        }
        const Phase phases[] = {kOurs, kByHand, kStraight};
        std::vector<std::vector<double>> seconds(way.size());
        cpu.clear();
        for (int r = 0; r < rounds; ++r) {
          for (size_t k = 0; k < way.size(); ++k) {
            const size_t w = (k + static_cast<size_t>(r)) % way.size();
            probe.phase(phases[w]);
            const Snapshot before = snap();
            seconds[w].push_back(way[w]());
            spent[phases[w]].add(before, w == 0 ? ours_end : snap());
            probe.phase(kIdle);
          }
          std::printf(
              "round %d: program %.2f s (its own CPU %.2f s), by hand %.2f s, straight %.2f s, "
              "load %s\n",
              r + 1, seconds[0].back(), cpu.back(), seconds[1].back(), seconds[2].back(),
              tw::bench::load_average().c_str());
          std::fflush(stdout);
        }
        probe.finish();
        const double ours = tw::bench::median(seconds[0]);
        std::printf("to the last turn's end, medians of %d rounds:\n", rounds);
        std::printf("  the program                          %.2f s (its own CPU %.2f s)\n", ours,
                    tw::bench::median(cpu));
        for (size_t w = 1; w < way.size(); ++w) {
          std::printf("  %-36s %.2f s, ratio %.2f\n", names[w].c_str(),
                      tw::bench::median(seconds[w]), ours / tw::bench::median(seconds[w]));
        }
        const std::pair<Phase, const char*> shown[] = {{kOurs, "beside the streaming tasks: "},
                                                       {kByHand, "beside the CLIs by hand:    "},
                                                       {kStraight, "beside the CLIs straight:   "},
                                                       {kRest, "at rest:                    "}};
        for (const auto& [phase, label] : shown) {
          std::printf("list_tasks of 8 %s %s\n", label, latency_line(probe.ms(phase)).c_str());
          std::printf("    %s\n", spent[phase].line().c_str());
        }
        std::printf("load average after: %s\n", tw::bench::load_average().c_str());
        const double ratio =
            ours / std::min(tw::bench::median(seconds[1]), tw::bench::median(seconds[2]));
        const double p99 = percentile(probe.ms(kOurs), 0.99);
        std::printf("target ratio <= 1.1 (against the faster anchor): %s; target p99 < 10 ms: %s\n",
                    ratio <= 1.1 ? "met" : "NOT MET", p99 < 10 ? "met" : "NOT MET");
      });
}
