// `dep_list`, the dependencies page's full answer, through the running program's WebSocket,
// against the same `--version` probes run by hand side by side (every found tool started at
// once, the time until the last one exited), alternately in the same run. The tools are the
// agent CLIs pinned in tests/peers and the system's git, found on PATH as the page finds them.
//
//   deps_list_bench [--program=PATH] [--runs=N]
//
// Figures are reported, not enforced; a setup failure exits 1.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/measure.h"
#include "../common/program.h"

namespace {

using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using tw::bench::median;
using tw::bench::ms_since;

struct Probe {
  std::string path;
  std::vector<std::string> env;  // the probe's extra variables, NAME=value
};

// Starts every probe at once with its output thrown away and waits for all of them: the
// milliseconds until the last one exited.
double probes_side_by_side(const std::vector<Probe>& probes) {
  std::vector<pid_t> pids;
  auto t0 = Steady::now();
  for (const auto& p : probes) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text = p.env;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string path = p.path;
    char* argv[] = {path.data(), const_cast<char*>("--version"), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc == 0) pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return ms_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = tw::bench::flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int runs = std::max(3, std::atoi(tw::bench::flag(argc, argv, "runs", "7").c_str()));
  tw::bench::BenchHome home("deps");
  const std::string path = std::string(TW_BENCH_PEERS_BIN) + ":/usr/local/bin:/usr/bin:/bin";
  setenv("PATH", path.c_str(), 1);
  return tw::bench::run_against_program("deps_list_bench", program, home, [&](const tw::bench::Running&,
                                                                              tw::bench::WsClient& page) {
    // The probes the program runs: one for every row it found.
    Json first = page.call("dep_list", Json::object());
    std::vector<Probe> probes;
    std::string found;
    for (const auto& row : first) {
      if (!row["installed"].get<bool>()) continue;
      Probe p{row["resolvedPath"].get<std::string>(), {}};
      if (row["id"] == "pi") p.env = {"PI_SKIP_VERSION_CHECK=1", "PI_OFFLINE=1"};
      probes.push_back(std::move(p));
      found += (found.empty() ? "" : ", ") + row["id"].get<std::string>();
    }
    if (probes.empty()) throw std::runtime_error("dep_list found no tool on " + path);
    std::vector<double> ours, by_hand;
    for (int r = 0; r < runs; ++r) {
      by_hand.push_back(probes_side_by_side(probes));
      auto t0 = Steady::now();
      Json rows = page.call("dep_list", Json::object());
      ours.push_back(ms_since(t0));
      if (rows.size() != first.size()) throw std::runtime_error("dep_list answered another row count");
    }
    std::printf("dep_list, %zu rows, %zu found (%s), median of %d runs, load %s\n", first.size(), probes.size(),
                found.c_str(), runs, tw::bench::load_average().c_str());
    std::printf("  dep_list over the WebSocket:            %8.1f ms\n", median(ours));
    std::printf("  the same probes by hand, side by side:  %8.1f ms\n", median(by_hand));
    std::printf("ratio dep_list/by hand = %.2f (target <= 1.1)\n", median(ours) / median(by_hand));
  });
}
