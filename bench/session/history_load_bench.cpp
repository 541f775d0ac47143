// Loading the history of a large generated transcript, as a ratio to
// `jq -c . FILE >/dev/null` on the same file in the same run, and the peak memory of a
// load in a fresh process as a multiple of the file size.
//
//   session_history_bench [--size-mb=N] [google benchmark flags]
//
// Targets: speedup (jq time / load time) at least 3, peak_rss_x below 3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

#include "../common/versus.h"
#include "session/session.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tw::session::serialize_history;

fs::path g_file;
size_t g_file_size = 0;

std::string ascii_block(std::mt19937& rng, size_t size) {
  static const char kWords[][10] = {"int ", "return ", "value", " = ", "foo", "(bar)", ";\n", "  ", "// ", "中文"};
  std::string out;
  while (out.size() < size) out += kWords[rng() % 10];
  return out;
}

// A quoted JSON string of `s`.
std::string json_quoted(const std::string& s) {
  std::string v = tw::session::serialize_display_event(tw::session::ev::Unknown{s});
  // {"kind":"unknown","raw":<string>}
  return v.substr(24, v.size() - 25);
}

// Lines shaped like a real session: metadata on every line, tool results with file
// contents (often repeated in toolUseResult), thinking, sub-agent launches.
void generate(const fs::path& path, size_t target_bytes) {
  std::mt19937 rng(7);
  std::ofstream out(path, std::ios::binary);
  size_t written = 0;
  size_t turn = 0;
  auto meta = [&](const char* type, const std::string& prompt) {
    return std::string(R"({"parentUuid":"6f1c2a4e-1b7d-4c55-9a0e-)") + std::to_string(written) +
           R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/project","sessionId":"0b0e8a52-2f0e-4d2e-8c3a-1d2b3c4d5e6f","version":"2.0.14","gitBranch":"main","type":")" +
           type + R"(","promptId":")" + prompt + R"(","uuid":"a1b2c3d4-)" + std::to_string(written) +
           R"(","timestamp":"2025-03-0)" + std::to_string(1 + turn % 9) + R"(T10:11:12.345Z",)";
  };
  while (written < target_bytes) {
    std::string prompt = "p" + std::to_string(turn);
    std::string lines;
    lines += meta("user", prompt) + R"("message":{"role":"user","content":)" +
             json_quoted("Please look at src/file" + std::to_string(turn) + ".cpp and fix the bug " + ascii_block(rng, 200)) +
             "}}\n";
    for (int step = 0; step < 4; ++step) {
      std::string id = "toolu_" + std::to_string(turn) + "_" + std::to_string(step);
      lines += meta("assistant", prompt) +
               R"("message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4","content":[{"type":"thinking","thinking":)" +
               json_quoted(ascii_block(rng, 300)) + R"(,"signature":"EuYBCkQYAiJA"},{"type":"text","text":)" +
               json_quoted(ascii_block(rng, 150)) + R"(},{"type":"tool_use","id":")" + id +
               R"(","name":"Read","input":{"file_path":"/home/dev/project/src/file.cpp","limit":400}}],"stop_reason":null,"usage":{"input_tokens":12,"cache_creation_input_tokens":345,"cache_read_input_tokens":67890,"output_tokens":321}},"requestId":"req_011"})" +
               "\n";
      std::string body = ascii_block(rng, 2000 + rng() % 6000);
      lines += meta("user", prompt) + R"("message":{"role":"user","content":[{"tool_use_id":")" + id +
               R"(","type":"tool_result","content":)" + json_quoted(body) + R"(}]},"toolUseResult":{"type":"text","file":{"filePath":"/home/dev/project/src/file.cpp","content":)" +
               json_quoted(body) + R"(,"numLines":120,"startLine":1,"totalLines":120}}})" + "\n";
    }
    lines += meta("assistant", prompt) +
             R"("message":{"role":"assistant","content":[{"type":"text","text":"Done."}],"usage":{"input_tokens":1,"output_tokens":2}}})" +
             "\n";
    out << lines;
    written += lines.size();
    ++turn;
  }
}

// The generated transcript lives where Claude Code would keep session "bench" of the
// folder /bench, under a private HOME, so the load below is the real load_history path.
constexpr char kCwd[] = "/bench";
constexpr char kSession[] = "bench";

// What load_history does for a Claude Code task: find, read and parse the transcript
// (with its sidecar and sub-agent folder), then write the answer.
size_t load_once() {
  auto entries = tw::session::read_claude_session_history(false, kCwd, kSession, {});
  std::string answer = serialize_history(entries);
  return answer.size();
}

double run_child(const std::vector<std::string>& args, long* max_rss_kb, const char* stdout_path) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_path) posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  posix_spawn_file_actions_destroy(&actions);
  if (max_rss_kb) *max_rss_kb = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LoadHistory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(load_once());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_file_size));
}
BENCHMARK(BM_LoadHistory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One jq run and one load per iteration; the reported time is the load's.
void BM_LoadHistoryVsJq(benchmark::State& state) {
  auto t = tw::bench::time_versus(
      state, "jq did not run", [] { return run_child({"jq", "-c", ".", g_file.string()}, nullptr, "/dev/null"); },
      [] { benchmark::DoNotOptimize(load_once()); });
  if (!t) return;
  long rss_kb = 0;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  run_child({self, "--load-once"}, &rss_kb, nullptr);
  state.counters["file_mb"] = static_cast<double>(g_file_size) / 1e6;
  state.counters["jq_s"] = t->reference / static_cast<double>(state.iterations());
  state.counters["speedup"] = t->reference / t->ours;
  state.counters["peak_rss_x"] = static_cast<double>(rss_kb) * 1024.0 / static_cast<double>(g_file_size);
}
BENCHMARK(BM_LoadHistoryVsJq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  size_t size_mb = 100;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--load-once") return load_once() > 0 ? 0 : 1;  // HOME is inherited
    if (a.rfind("--size-mb=", 0) == 0) {
      size_mb = std::stoul(a.substr(10));
      continue;
    }
    rest.push_back(argv[i]);
  }
  fs::path home = fs::temp_directory_path() / ("tw-session-bench-home-" + std::to_string(size_mb));
  ::setenv("HOME", home.c_str(), 1);
  g_file = tw::session::claude_session_transcript_path(false, kCwd, kSession);
  fs::create_directories(g_file.parent_path());
  if (!fs::exists(g_file) || fs::file_size(g_file) < size_mb * 1000 * 1000) generate(g_file, size_mb * 1000 * 1000);
  g_file_size = fs::file_size(g_file);
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
