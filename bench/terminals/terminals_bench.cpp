// A shell of the running program measured through its WebSocket, the way the window
// reaches it, against `script -qc` (a pseudo-terminal of util-linux) in the same run:
//   - `cat` of a large file in the terminal: MB/s and output events per second through
//     the WebSocket, beside the time `script -qc "cat FILE" /dev/null` takes for it;
//   - echo latency: one key written, until its echo arrives as an event (p50, p99).
//
//   terminals_bench [--program=PATH] [--mb=N] [--echoes=N] [--runs=N]
//
// Exits 0 once measured (figures are reported, not enforced); 1 when something could not
// be set up or a call failed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/measure.h"
#include "../common/program.h"
#include "platform/secrets.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

using tw::bench::flag;
using tw::bench::percentile;

double seconds_since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

using Client = tw::bench::WsClient;

// `script -qc "cat FILE" /dev/null` with its output thrown away: the reference terminal.
double script_seconds(const fs::path& file) {
  auto t0 = Steady::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execlp("script", "script", "-qc", ("cat " + file.string()).c_str(), "/dev/null", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const long mb = std::atol(flag(argc, argv, "mb", "50").c_str());
  const int echoes = std::atoi(flag(argc, argv, "echoes", "200").c_str());
  const int runs = std::max(1, std::atoi(flag(argc, argv, "runs", "3").c_str()));
  tw::bench::BenchHome root("terminals");
  setenv("SHELL", "/bin/sh", 1);
  // Printable text in lines, as a log or a source tree would be.
  const fs::path file = root / "big.txt";
  {
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < 99; ++i) line += static_cast<char>('a' + i % 26);
    line += '\n';
    for (long i = 0; i < mb * 10486; ++i) out << line;
  }
  const double bytes = static_cast<double>(fs::file_size(file));
  return tw::bench::run_against_program("terminals_bench", program, root, [&](const tw::bench::Running&, Client& ws) {
    Json t = ws.call("terminal_spawn", {{"wsId", 1}, {"cwd", root.root().string()}, {"cols", 200}, {"rows", 50}});
    const std::string id = t["id"];
    const std::string out_topic = "terminal://stdout/" + id;

    // Echo latency: the shell echoes each key; the first event after a write carries it.
    ws.call("terminal_write", {{"id", id}, {"dataBase64", tw::platform::base64_encode("stty -echoctl\n")}});
    std::vector<double> lat;
    for (int i = 0; i < echoes; ++i) {
      auto t0 = Steady::now();
      bool seen = false;
      ws.call("terminal_write", {{"id", id}, {"dataBase64", tw::platform::base64_encode("x")}},
              [&](const std::string& m) { seen = seen || Json::parse(m).value("event", "") == out_topic; });
      while (!seen) seen = Json::parse(ws.next_event()).value("event", "") == out_topic;
      lat.push_back(seconds_since(t0) * 1000.0);
    }
    ws.call("terminal_write", {{"id", id}, {"dataBase64", tw::platform::base64_encode("\x15")}});

    // Throughput: cat, then a marker the shell prints only after cat ended.
    const std::string mark = "TW-BENCH-DONE";
    long events = 0;
    double received = 0;
    bool done = false;
    std::string tail;
    // Output events are picked by their topic and their Base64 text cut out; no event is
    // parsed as a whole JSON tree, so the client's own work stays small beside the program's.
    const std::string head = "{\"event\":\"" + out_topic + "\",";
    const std::string data_key = "\"data_base64\":\"";
    auto count = [&](const std::string& text) {
      if (text.rfind(head, 0) != 0) return;
      const size_t at = text.find(data_key);
      if (at == std::string::npos) throw std::runtime_error("an output event without data: " + text.substr(0, 200));
      const size_t from = at + data_key.size();
      const size_t to = text.find('"', from);
      ++events;
      // Only the end of each event is decoded, to look for the marker; the byte count
      // follows from the Base64 length. The reference throws its output away unread too.
      const std::string_view b64 = std::string_view(text).substr(from, to - from);
      const size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
      received += static_cast<double>(b64.size() / 4 * 3 - pad);
      const auto end = tw::platform::base64_decode(b64.substr(b64.size() - std::min<size_t>(b64.size(), 128)));
      if (!end) throw std::runtime_error("an output event with bad Base64");
      tail += *end;
      if (tail.size() > 128) tail.erase(0, tail.size() - 128);
      if (tail.find(mark) != std::string::npos) done = true;
    };
    // Alternately: our terminal, then the reference, `runs` times; medians of each.
    std::vector<double> ours_s, reference_s;
    for (int r = 0; r < runs; ++r) {
      done = false;
      tail.clear();
      auto t0 = Steady::now();
      ws.call("terminal_write",
              {{"id", id},
               {"dataBase64", tw::platform::base64_encode("cat " + file.string() + "; echo TW-BENCH-''DONE\n")}},
              count);
      while (!done) count(ws.next_event());
      ours_s.push_back(seconds_since(t0));
      const double ref = script_seconds(file);
      if (ref > 0) reference_s.push_back(ref);
    }
    const double ours = tw::bench::median(ours_s);
    const double reference = reference_s.empty() ? -1 : tw::bench::median(reference_s);
    std::printf("load %s, median of %d runs\n", tw::bench::load_average().c_str(), runs);
    std::printf("terminal cat of %.0f MB: %.2f s, %.1f MB/s, %ld events (%.1f KiB each)\n", bytes / 1e6, ours,
                bytes / 1e6 / ours, events / runs, received / static_cast<double>(events) / 1024.0);
    if (reference > 0) {
      std::printf("script -qc cat: %.2f s, %.1f MB/s; ratio ours/script %.2f\n", reference, bytes / 1e6 / reference,
                  ours / reference);
    } else {
      std::printf("script -qc cat: not available\n");
    }
    std::printf("echo latency over %d keys: p50 %.2f ms, p99 %.2f ms\n", echoes, percentile(lat, 0.5),
                percentile(lat, 0.99));
    ws.call("terminal_kill", {{"id", id}});
  });
}
