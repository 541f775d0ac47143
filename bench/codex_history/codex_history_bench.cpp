// Finding and reading one Codex thread's history in a generated ~/.codex/sessions tree
// (default 5,000 rollout files, 2 GB), as a ratio to `find` listing the same tree plus
// reading that thread's files, both in the same run.
//
//   codex_history_bench [--files=N] [--size-mb=N] [--dir=PATH] [google benchmark flags]
//
// The tree is generated once under --dir (default /tmp/tw-codex-bench-<files>-<mb>) and
// reused by later runs. Target: ratio (our time / find time) at most 2.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../common/versus.h"
#include "drivers/codex/codex.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

size_t g_files = 5000;
size_t g_size_mb = 2048;
fs::path g_root;  // the Codex home; rollouts below g_root / "sessions"
constexpr char kThread[] = "019a0000-beef-7000-8000-00000000c0de";

std::string uuid_for(size_t i) {
  char buf[56];  // room for the widest size_t in every field
  std::snprintf(buf, sizeof buf, "019a%04zx-%04zx-7000-8000-%012zx", i % 0x10000, (i * 7919) % 0x10000, i);
  return buf;
}

std::string rec(const char* type, const std::string& payload, int second) {
  char ts[40];
  std::snprintf(ts, sizeof ts, "2025-03-01T10:%02d:%02d.123Z", (second / 60) % 60, second % 60);
  return std::string(R"({"timestamp":")") + ts + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}

std::string quoted(const std::string& s) { return tw::session::Json(s).dump(); }

// One rollout file's worth of turns: messages, reasoning, shell calls with outputs, an
// apply_patch and token counts, about `bytes` long.
std::string rollout_body(size_t bytes, std::mt19937& rng) {
  static const char* kWords[] = {"value ", "return ", "fn ", "parser ", "let ", "=> ", "{}", "\\n", "中文 ", "token "};
  auto words = [&](size_t n) {
    std::string s;
    while (s.size() < n) s += kWords[rng() % 10];
    return s;
  };
  std::string out;
  int t = 0;
  int call = 0;
  while (out.size() < bytes) {
    out += rec("event_msg", R"({"type":"task_started"})", t++);
    out += rec("event_msg", R"({"type":"user_message","message":)" + quoted("Fix the bug " + words(120)) + R"(,"images":[]})", t++);
    for (int step = 0; step < 4; ++step) {
      out += rec("event_msg", R"({"type":"agent_reasoning","text":)" + quoted(words(300)) + "}", t++);
      std::string id = "call_" + std::to_string(call++);
      out += rec("response_item", R"({"type":"function_call","call_id":")" + id +
                                      R"(","name":"shell_command","arguments":)" +
                                      quoted(R"({"command":"sed -n '1,200p' src/lib.rs","workdir":"/w"})") + "}",
                 t++);
      out += rec("response_item", R"({"type":"function_call_output","call_id":")" + id + R"(","output":)" +
                                      quoted("Exit code: 0\nWall time: 0.1 seconds\nOutput:\n" + words(3000)) + "}",
                 t++);
    }
    std::string pid = "call_" + std::to_string(call++);
    out += rec("response_item", R"({"type":"custom_tool_call","call_id":")" + pid + R"(","name":"apply_patch","status":"completed","input":)" +
                                    quoted("*** Begin Patch\n*** Update File: src/lib.rs\n@@\n-old line\n+new line\n*** End Patch\n") + "}",
               t++);
    out += rec("response_item", R"({"type":"custom_tool_call_output","call_id":")" + pid + R"(","output":"Success."})", t++);
    out += rec("event_msg", R"({"type":"agent_message","message":)" + quoted(words(200)) + "}", t++);
    out += rec("event_msg", R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":1200,"cached_input_tokens":800,"output_tokens":300}}})", t++);
    out += rec("event_msg", R"({"type":"task_complete"})", t++);
  }
  return out;
}

void write_file(const fs::path& p, const std::string& header, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << header << body;
}

// Files spread over day folders as Codex lays them out; the bench thread has two files
// (a resumed session) among the others.
void generate() {
  fs::path marker = g_root / ".complete";
  if (fs::exists(marker)) return;
  fs::remove_all(g_root);
  std::fprintf(stderr, "generating %zu rollout files (%zu MB) under %s\n", g_files, g_size_mb, g_root.c_str());
  std::mt19937 rng(11);
  size_t per_file = g_size_mb * 1024 * 1024 / g_files;
  std::string body = rollout_body(per_file, rng);
  for (size_t i = 0; i < g_files; ++i) {
    bool mine = i == g_files / 3 || i == g_files * 2 / 3;
    std::string id = mine ? kThread : uuid_for(i);
    size_t day = i / 50;
    char rel[128];
    std::snprintf(rel, sizeof rel, "sessions/2025/%02zu/%02zu/rollout-2025-%02zu-%02zuT10-%02zu-%02zu-%s.jsonl", 1 + (day / 28) % 12,
                  1 + day % 28, 1 + (day / 28) % 12, 1 + day % 28, (i / 60) % 60, i % 60, id.c_str());
    std::string header = rec("session_meta", R"({"id":")" + id + R"(","cwd":"/home/dev/project"})", 0);
    write_file(g_root / rel, header, body);
  }
  std::ofstream(marker) << "ok\n";
}

size_t read_whole(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  static std::vector<char> buf(1 << 20);
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

// `find <sessions> -name '*.jsonl'`, its listing read through a pipe, then the thread's
// files read whole. Returns seconds, or a negative value when find did not run.
double find_and_read() {
  auto start = std::chrono::steady_clock::now();
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string dir = (g_root / "sessions").string();
  std::vector<char*> argv = {const_cast<char*>("find"), dir.data(), const_cast<char*>("-name"),
                             const_cast<char*>("*.jsonl"), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  std::string listing;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) listing.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  size_t bytes = 0;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    std::string_view line(listing.data() + pos, (nl == std::string::npos ? listing.size() : nl) - pos);
    size_t slash = line.rfind('/');
    if (line.substr(slash + 1).find(kThread) != std::string_view::npos) bytes += read_whole(std::string(line));
    pos = nl == std::string::npos ? listing.size() : nl + 1;
  }
  benchmark::DoNotOptimize(bytes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What load_history does for a Codex task, answer text included.
size_t load_once() {
  auto entries = tw::session::load_codex_rollout_history(kThread);
  return tw::session::serialize_history(entries).size();
}

void BM_LoadThread(benchmark::State& state) {
  size_t size = 0;
  for (auto _ : state) benchmark::DoNotOptimize(size = load_once());
  state.counters["answer_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_LoadThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// One find run and one load per iteration; the reported time is the load's.
void BM_LoadThreadVsFind(benchmark::State& state) {
  auto t = tw::bench::time_versus(state, "find did not run", find_and_read, [] { benchmark::DoNotOptimize(load_once()); });
  if (!t) return;
  state.counters["find_ms"] = 1000 * t->reference / static_cast<double>(state.iterations());
  state.counters["ratio"] = t->ours / t->reference;
  std::fprintf(stderr, "ratio (load / find+read) = %.2f  (target <= 2)\n", t->ours / t->reference);
}
BENCHMARK(BM_LoadThreadVsFind)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  std::string dir;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--files=", 0) == 0) g_files = std::stoul(a.substr(8));
    else if (a.rfind("--size-mb=", 0) == 0) g_size_mb = std::stoul(a.substr(10));
    else if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
    else rest.push_back(argv[i]);
  }
  g_root = dir.empty() ? fs::temp_directory_path() / ("tw-codex-bench-" + std::to_string(g_files) + "-" + std::to_string(g_size_mb))
                       : fs::path(dir);
  generate();
  ::setenv("CODEX_HOME", g_root.c_str(), 1);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
