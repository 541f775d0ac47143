// Downloading a 200 MB file from a loopback server into memory with download_bytes, timed
// against `curl -o /dev/null` of the same file in the same run. Reports both throughputs,
// their ratio and the peak resident memory, which should stay near one copy of the file.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

#include "common/versus.h"
#include "features/deps/deps.h"
#include "support/file_server.h"

namespace {

constexpr uint64_t kSize = uint64_t{200} << 20;

struct NullSink : tw::EventSink {
  void emit(std::string_view, nlohmann::json) override {}
  void emit_text(std::string_view, std::string) override {}
};

double time_curl(const std::string& url) {
  std::string u = url;
  char* argv[] = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                  const_cast<char*>("/dev/null"), u.data(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void BM_DownloadBytes(benchmark::State& state) {
  tw::testkit::FileServer server;
  server.set("/big", {.repeat = kSize});
  const std::string url = server.url("/big");
  NullSink sink;
  auto client = tw::deps::download_http_client(std::nullopt);
  size_t got = 0;
  auto totals = tw::bench::time_versus(
      state, "curl did not run", [&] { return time_curl(url); },
      [&] { got = tw::deps::download_bytes(sink, "bench", client, url).size(); });
  if (!totals) return;
  if (got != kSize) state.SkipWithError("short download");
  const double mib = double(kSize) / (1 << 20) * double(state.iterations());
  state.counters["ours_MiB_s"] = mib / totals->ours;
  state.counters["curl_MiB_s"] = mib / totals->reference;
  state.counters["ratio"] = totals->ours / totals->reference;
  state.counters["peak_rss_MiB"] = double(peak_rss_mib());
}
BENCHMARK(BM_DownloadBytes)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
