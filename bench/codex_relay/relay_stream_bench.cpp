// A long streamed answer through the running program's Codex relay against the same
// answer read straight from the provider, both by `curl -N`, in one run.
//
// The program is started headless; a Codex task of a Chat-Completions-only provider sends
// one turn through the fake Codex of tests/fakes/codex, which starts the relay the way a
// real turn does and records the relay's address and key. The provider is
// chunk_provider.h (prepared chunks, large writes), so the relay's own cost shows. Each run
// times curl against the provider, then curl against the relay; the ratio of the medians
// has the target 1.2. The first byte's delay and the program's CPU time per chunk are
// printed beside it.
//
// The relay makes two hops (provider to relay, relay to curl), so its floor is a plain
// two-hop forwarder, `socat -b 262144`, carrying the relay's exact output bytes from a
// provider that replays them: curl, two loopback connections and a copy between them,
// with no conversion. The one-hop floor (the relay's byte count read straight from the
// provider) is printed beside it.
//
// With --baseline=PATH (another build of the program, an earlier one say) that program's
// relay is started beside the first and read in every run too, between the others: its
// answer must be the same bytes, and the ratio of the two relays' times and their CPU per
// chunk are printed, measured under the same load.
//
// With --codex=PATH (the pinned Codex's native binary) `codex exec` then reads the same
// answer in a burst, alternately through the live relay and as the relay's recorded answer
// replayed straight (in one send, and in 4 KiB and 64 KiB sends); its wall and CPU time.
//
//   codex_relay_stream_bench [--chunks=100000] [--runs=7] [--sink=file|null] [--program=PATH]
//                            [--baseline=PATH] [--codex=PATH] [--codex-runs=N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "codex_relay/chunk_provider.h"
#include "common/measure.h"
#include "common/program.h"
#include "common/tools.h"
#include "common/ws_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

using tw::bench::flag;
using tw::bench::median;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct CurlRun {
  double total = -1;       // seconds, as this process saw it
  double first_byte = -1;  // curl's time_starttransfer
  size_t bytes = 0;
  double cpu = 0;  // curl's own user + system seconds
};

// One `curl -N -s` POST of `body_file`, its answer into `out`.
CurlRun curl(const std::string& url, const fs::path& body_file, const std::string& key, const fs::path& out,
             const fs::path& timing) {
  std::vector<std::string> args = {"curl", "-N", "-s", "--noproxy", "*", "-o", out.string(), "-w",
                                   "%{time_starttransfer} %{size_download}", "-H", "Content-Type: application/json",
                                   "--data-binary", "@" + body_file.string()};
  if (!key.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + key});
  args.push_back(url);
  const tw::bench::ToolRun run = tw::bench::run_tool(std::move(args), timing.string());
  CurlRun r;
  if (run.wall < 0) return r;
  r.total = run.wall;
  r.cpu = run.cpu;
  std::istringstream written(read_text(timing));
  written >> r.first_byte >> r.bytes;
  return r;
}

// A `socat -b 262144` forwarder from a new loopback port to `target_port`, for one
// connection; started before the run it serves is timed, reaped after it.
class Forwarder {
 public:
  Forwarder(uint16_t target_port, const fs::path& log) {
    const std::string to = "TCP:127.0.0.1:" + std::to_string(target_port);
    std::vector<std::string> args = {"socat", "-d", "-d", "-b", "262144", "TCP-LISTEN:0,bind=127.0.0.1", to};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "socat", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("socat cannot be started (is it installed?)");
    // socat names the port it listens on once it listens.
    const auto deadline = Steady::now() + std::chrono::seconds(10);
    const std::string mark = "listening on AF=2 127.0.0.1:";
    while (port_ == 0) {
      const std::string text = read_text(log);
      if (auto p = text.find(mark); p != std::string::npos && text.find('\n', p) != std::string::npos)
        port_ = uint16_t(std::stoul(text.substr(p + mark.size())));
      else if (Steady::now() > deadline)
        throw std::runtime_error("socat did not listen: " + text);
      else
        ::usleep(500);
    }
  }
  ~Forwarder() {
    // It ends by itself once the connection it served has closed.
    const auto deadline = Steady::now() + std::chrono::seconds(10);
    int status = 0;
    rusage use{};
    while (::wait4(pid_, &status, WNOHANG, &use) == 0) {
      if (Steady::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        return;
      }
      ::usleep(200);
    }
    if (cpu_) *cpu_ = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  }
  // Where its CPU seconds go once it has ended.
  void report_cpu(double* to) { cpu_ = to; }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  uint16_t port_ = 0;
  double* cpu_ = nullptr;
};

struct CodexRun {
  double wall = -1;  // seconds
  double cpu = -1;   // user + system seconds of codex and what it waited for
};

// One `codex exec` turn against the Responses endpoint at `base`.
CodexRun codex_exec(const std::string& codex, const std::string& base, const std::string& key,
                    const std::string& prompt, const fs::path& home, const fs::path& log) {
  std::vector<std::string> args = {codex, "exec", "--skip-git-repo-check", "-c", "model_provider=bench",
                                   "-c", "model_providers.bench.name=bench",
                                   "-c", "model_providers.bench.base_url=" + base,
                                   "-c", "model_providers.bench.wire_api=responses",
                                   "-c", "model_providers.bench.env_key=OPENAI_API_KEY",
                                   "-c", "model_providers.bench.stream_max_retries=0",
                                   "-c", "model_providers.bench.request_max_retries=0",
                                   "-m", "gpt-5.5", prompt};
  std::vector<std::string> env = {"CODEX_HOME=" + home.string(), "OPENAI_API_KEY=" + key,
                                  "HOME=" + home.string(), "PATH=/usr/bin:/bin", "NO_PROXY=*"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  CodexRun r;
  auto start = Steady::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, codex.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  rusage use{};
  if (::wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  r.wall = std::chrono::duration<double>(Steady::now() - start).count();
  r.cpu = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  return r;
}

// CPU seconds the process's threads have run, in nanoseconds as the scheduler counts them
// (the tick counts of /proc/<pid>/stat are too coarse for one answer).
double cpu_seconds(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(read_text(t.path() / "schedstat"));
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e9;
}

// The process's minor page faults so far (every thread's, field 10 of /proc/<pid>/stat).
double minor_faults(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 10 && in >> field; ++i) {
  }
  double faults = 0;
  in >> faults;
  return faults;
}

// Events until the task's status is idle or error; that status.
std::string until_turn_ends(tw::bench::WsClient& page, int64_t task) {
  auto deadline = Steady::now() + std::chrono::seconds(60);
  while (Steady::now() < deadline) {
    Json e = Json::parse(page.next_event(), nullptr, false);
    if (e.value("event", "") != "task/status") continue;
    const Json& p = e["payload"];
    if (p.value("taskId", int64_t{-1}) != task) continue;
    std::string s = p.value("status", "");
    if (s == "idle" || s == "error") return s;
  }
  throw std::runtime_error("the warm-up turn did not end");
}

// A program started on folders of its own under `dir` (into `running` at once, so it is
// ended whatever fails after), with one Codex turn through its relay sent, so the relay
// runs; the relay's address and key as the fake Codex recorded them.
struct RelayProgram {
  tw::bench::Running running;
  std::string base, key;
};

RelayProgram start_relay(const std::string& program, const fs::path& dir, const std::string& provider_url,
                         tw::bench::Running& running) {
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "home", "work",
                        "codex-log"}) {
    fs::create_directories(dir / v);
    if (v[0] == 'X') setenv(v, (dir / v).c_str(), 1);
  }
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("FAKE_CODEX_LOG", (dir / "codex-log").c_str(), 1);
  RelayProgram r;
  running = r.running = tw::bench::start_program(program, dir / "stderr.txt");
  tw::bench::WsClient page(r.running.port, r.running.token);
  page.call("set_cli_path", {{"kind", "codex"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/codex/codex"}});
  const int64_t ws = page.call("open_workspace", {{"path", (dir / "work").string()}})["id"];
  const int64_t task = page.call("create_task", {{"workspaceId", ws},
                                                 {"title", "relayed"},
                                                 {"model", "sonnet"},
                                                 {"effort", "high"},
                                                 {"permissionMode", "default"},
                                                 {"cliKind", "codex"}})["id"];
  const std::string pid = page.call("create_model_provider", {{"name", "Chat only"}})["id"];
  page.call("update_model_provider", {{"id", pid},
                                      {"name", "Chat only"},
                                      {"anthropicBaseUrl", ""},
                                      {"openaiBaseUrl", provider_url + "/v1"},
                                      {"responsesBaseUrl", ""},
                                      {"apiKey", "sk-bench"},
                                      {"models", {"m0"}},
                                      {"modelMap", Json::object()},
                                      {"modelContextWindows", Json::object()},
                                      {"proxyMode", "direct"},
                                      {"proxyUrl", ""},
                                      {"proxyNoProxy", ""}});
  page.call("set_model_provider_enabled", {{"id", pid}, {"enabled", true}});
  page.call("update_task_codex_model", {{"taskId", task}, {"providerId", pid}, {"providerModel", "m0"}});
  Json part = {{"kind", "text"}, {"text", "RELAY warm up"}};
  page.call("send_message", {{"taskId", task}, {"parts", {part}}, {"displaySegments", {part}}});
  if (until_turn_ends(page, task) != "idle") throw std::runtime_error("the warm-up turn failed");

  // Where the program pointed its Codex, and the key it gave it.
  for (const auto& e : fs::directory_iterator(dir / "codex-log")) {
    if (e.path().filename().string().rfind("start-", 0) != 0) continue;
    Json start = Json::parse(read_text(e.path()));
    for (const auto& a : start["argv"]) {
      std::string s = a.get<std::string>();
      const std::string pre = "model_providers.tarnwheel.base_url=";
      if (s.rfind(pre, 0) == 0) r.base = s.substr(pre.size());
    }
    r.key = start["env"].value("OPENAI_API_KEY", "");
  }
  if (r.base.empty() || r.key.empty()) throw std::runtime_error("the fake Codex recorded no relay address");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const size_t chunks = std::stoul(flag(argc, argv, "chunks", "100000"));
  const int runs = std::max(3, std::atoi(flag(argc, argv, "runs", "7").c_str()));
  const std::string sink = flag(argc, argv, "sink", "file");
  char tmpl[] = "/tmp/tw_bench_relay_XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  int exit_code = 0;
  tw::bench::Running running, baseline_running;
  try {
    tw::bench::ChunkProvider provider;
    RelayProgram relay = start_relay(program, root, provider.url(), running);
    const std::string base = relay.base, key = relay.key;
    const std::string baseline_program = flag(argc, argv, "baseline", "");
    std::optional<RelayProgram> baseline;
    if (!baseline_program.empty()) {
      baseline = start_relay(baseline_program, root / "baseline", provider.url(), baseline_running);
    }

    const std::string prompt = "CHUNKS " + std::to_string(chunks);
    const fs::path chat = root / "chat.json", responses = root / "responses.json";
    std::ofstream(chat) << Json{{"model", "m0"},
                                {"stream", true},
                                {"stream_options", {{"include_usage", true}}},
                                {"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})}}
                               .dump();
    std::ofstream(responses) << Json{{"model", "gpt-5.5"},
                                     {"stream", true},
                                     {"instructions", "bench"},
                                     {"input", Json::array({Json{{"type", "message"},
                                                                 {"role", "user"},
                                                                 {"content", Json::array({Json{{"type", "input_text"},
                                                                                               {"text", prompt}}})}}})},
                                     {"tools", Json::array({Json{{"type", "function"},
                                                                 {"name", "exec_command"},
                                                                 {"parameters", {{"type", "object"}}}}})}}
                                    .dump();
    const std::string direct_url = provider.url() + "/v1/chat/completions";
    const std::string relay_url = base + "/responses";

    // curl's answer goes to a file, or nowhere: a file write costs as much per byte as the
    // relay's pass, so both are shown.
    auto out = [&](const char* name) { return sink == "null" ? fs::path("/dev/null") : root / name; };

    // The relay's answer must be the whole converted stream, not an early error; its size
    // also sets the floor's answer.
    const CurlRun warm = curl(relay_url, responses, key, root / "relay.out", root / "relay.time");
    const CurlRun warm_direct = curl(direct_url, chat, "", out("direct.out"), root / "direct.time");
    if (warm.total < 0 || warm_direct.total < 0) throw std::runtime_error("curl failed");
    std::string answer = read_text(root / "relay.out");
    const size_t deltas = [&] {
      size_t n = 0;
      for (size_t p = 0; (p = answer.find("event: response.output_text.delta\n", p)) != std::string::npos; ++p) ++n;
      return n;
    }();
    if (deltas != chunks || answer.find("event: response.completed\n") == std::string::npos ||
        !answer.ends_with("data: [DONE]\n\n"))
      throw std::runtime_error("the relay's answer is not the whole stream (" + std::to_string(deltas) + " deltas)");

    const std::string baseline_url = baseline ? baseline->base + "/responses" : "";
    if (baseline) {
      if (curl(baseline_url, responses, baseline->key, root / "baseline.out", root / "baseline.time").total < 0 ||
          read_text(root / "baseline.out") != answer)
        throw std::runtime_error("the baseline's relay answered other bytes than the relay");
      std::printf("the baseline's relay answered the same %zu bytes\n", answer.size());
    }

    // The floor: as many bytes as the relay writes, read straight from the provider, so
    // only curl and the provider's own pass are in it.
    const size_t same_chunks = size_t(double(chunks) * double(warm.bytes) / double(warm_direct.bytes));
    const fs::path same = root / "same.json";
    std::ofstream(same) << Json{{"model", "m0"},
                                {"stream", true},
                                {"messages", Json::array({Json{{"role", "user"},
                                                               {"content", "CHUNKS " + std::to_string(same_chunks)}}})}}
                               .dump();

    // The two-hop floor: the relay's answer replayed byte for byte (in the relay's chunk
    // size) through socat.
    tw::bench::ChunkProvider exact;
    exact.replay_framed(answer, 16 << 10);
    {
      Forwarder socat(exact.port(), root / "socat.log");
      if (curl(socat.url() + "/v1/responses", responses, "", root / "hops.out", root / "hops.time").total < 0 ||
          read_text(root / "hops.out") != answer)
        throw std::runtime_error("the forwarder did not carry the relay's bytes");
    }

    // The four alternate, so a change of the machine's load falls on all of them alike.
    std::vector<double> direct, relayed, floor, hops, hop_first, direct_first, relay_first, cpu, faults, ratio, hop_ratio, socat_cpu, curl_relay_cpu, curl_hop_cpu;
    std::vector<double> base_relayed, base_cpu, base_ratio, base_hop_ratio;
    size_t direct_bytes = 0, relay_bytes = 0, floor_bytes = 0, hop_bytes = 0;
    for (int r = 0; r < runs; ++r) {
      CurlRun d = curl(direct_url, chat, "", out("direct.out"), root / "direct.time");
      double cpu0 = cpu_seconds(running.pid), faults0 = minor_faults(running.pid);
      CurlRun t = curl(relay_url, responses, key, out("relay.out"), root / "relay.time");
      cpu.push_back(cpu_seconds(running.pid) - cpu0);
      faults.push_back(minor_faults(running.pid) - faults0);
      if (baseline) {
        const double base0 = cpu_seconds(baseline->running.pid);
        CurlRun b = curl(baseline_url, responses, baseline->key, out("baseline.out"), root / "baseline.time");
        if (b.total < 0) throw std::runtime_error("curl failed");
        base_cpu.push_back(cpu_seconds(baseline->running.pid) - base0);
        base_relayed.push_back(b.total);
        base_ratio.push_back(t.total / b.total);
      }
      CurlRun f = curl(direct_url, same, "", out("same.out"), root / "same.time");
      CurlRun h;
      double socat_used = 0;
      {
        Forwarder socat(exact.port(), root / "socat.log");
        socat.report_cpu(&socat_used);
        h = curl(socat.url() + "/v1/responses", responses, "", out("hops.out"), root / "hops.time");
      }
      if (d.total < 0 || t.total < 0 || f.total < 0 || h.total < 0) throw std::runtime_error("curl failed");
      hops.push_back(h.total);
      socat_cpu.push_back(socat_used);
      hop_first.push_back(h.first_byte);
      curl_relay_cpu.push_back(t.cpu);
      curl_hop_cpu.push_back(h.cpu);
      hop_ratio.push_back(t.total / h.total);
      if (baseline) base_hop_ratio.push_back(base_relayed.back() / h.total);
      hop_bytes = h.bytes;
      direct.push_back(d.total);
      relayed.push_back(t.total);
      floor.push_back(f.total);
      ratio.push_back(t.total / f.total);
      direct_first.push_back(d.first_byte);
      relay_first.push_back(t.first_byte);
      direct_bytes = d.bytes;
      relay_bytes = t.bytes;
      floor_bytes = f.bytes;
    }

    const double dm = median(direct), rm = median(relayed);
    std::printf("%zu chunks, median of %d alternating runs, curl -N, answers to %s, load %s\n", chunks, runs,
                sink == "null" ? "/dev/null" : "a file", tw::bench::load_average().c_str());
    std::printf("  provider straight:   %8.2f ms  (%zu KB, first byte %.2f ms)\n", dm * 1e3, direct_bytes / 1000,
                median(direct_first) * 1e3);
    std::printf("  through the relay:   %8.2f ms  (%zu KB, first byte %.2f ms)\n", rm * 1e3, relay_bytes / 1000,
                median(relay_first) * 1e3);
    std::printf("  the relay's byte count straight (floor): %8.2f ms  (%zu KB, ratio %.3f to the provider straight)\n",
                median(floor) * 1e3, floor_bytes / 1000, median(floor) / dm);
    std::printf("  the relay's exact bytes through socat -b 262144 (two-hop floor): %8.2f ms  (%zu KB, first byte %.2f ms, socat CPU %.3f us a chunk)\n",
                median(hops) * 1e3, hop_bytes / 1000, median(hop_first) * 1e3, median(socat_cpu) / double(chunks) * 1e6);
    std::printf("  curl's own CPU reading the relay %.2f ms, reading socat %.2f ms\n", median(curl_relay_cpu) * 1e3,
                median(curl_hop_cpu) * 1e3);
    std::printf("  relay CPU per chunk: %8.3f us (the program's threads, as the scheduler counts them)\n", median(cpu) / double(chunks) * 1e6);
    std::printf("  relay page faults per answer: %.0f\n", median(faults));
    std::printf("  first byte after the provider's: %.2f ms\n", (median(relay_first) - median(direct_first)) * 1e3);
    std::printf("ratio relay/direct = %.3f (target <= 1.2): %s\n", rm / dm, rm / dm <= 1.2 ? "met" : "NOT MET");
    std::printf("ratio relay/two-hop floor = %.3f (target <= 1.2): %s; run by run %.3f .. %.3f, median %.3f\n",
                rm / median(hops), rm / median(hops) <= 1.2 ? "met" : "NOT MET",
                *std::min_element(hop_ratio.begin(), hop_ratio.end()),
                *std::max_element(hop_ratio.begin(), hop_ratio.end()), median(hop_ratio));
    std::printf("ratio relay/one-hop floor = %.3f; run by run %.3f .. %.3f, median %.3f\n", rm / median(floor),
                *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
                median(ratio));
    const double per_chunk = median(cpu) / double(chunks) * 1e6;
    std::printf("relay CPU per chunk = %.3f us (target <= 0.30): %s\n", per_chunk, per_chunk <= 0.30 ? "met" : "NOT MET");
    if (baseline) {
      std::printf("baseline %s: %.2f ms, CPU per chunk %.3f us, ratio baseline/two-hop floor %.3f (run by run median %.3f)\n",
                  baseline_program.c_str(), median(base_relayed) * 1e3, median(base_cpu) / double(chunks) * 1e6,
                  median(base_relayed) / median(hops), median(base_hop_ratio));
      std::printf("ratio relay/baseline = %.3f; run by run %.3f .. %.3f, median %.3f\n", rm / median(base_relayed),
                  *std::min_element(base_ratio.begin(), base_ratio.end()),
                  *std::max_element(base_ratio.begin(), base_ratio.end()), median(base_ratio));
    }
    std::printf("load at the end %s\n", tw::bench::load_average().c_str());

    const std::string codex = flag(argc, argv, "codex", "");
    if (!codex.empty()) {
      fs::create_directories(root / "codex-home");
      tw::bench::ChunkProvider straight;
      struct Way {
        const char* name;
        size_t piece;
        bool chunked;
      };
      const std::vector<Way> ways = {{"relay", 0, false},           {"one send", 0, false},
                                     {"4 KiB", 4096, false},        {"64 KiB", 65536, false},
                                     {"1 MiB chunks", 1 << 20, true}, {"64 KiB chunks", 65536, true},
                                     {"16 KiB chunks", 16384, true}};
      const int codex_runs = std::max(3, std::atoi(flag(argc, argv, "codex-runs", std::to_string(runs)).c_str()));
      std::vector<std::vector<double>> wall(ways.size()), used(ways.size());
      for (int r = 0; r < codex_runs; ++r) {
        for (size_t w = 0; w < ways.size(); ++w) {
          if (w > 0) straight.replay(answer, ways[w].piece, ways[w].chunked);
          CodexRun c = w == 0 ? codex_exec(codex, base, key, prompt, root / "codex-home", root / "codex.log")
                              : codex_exec(codex, straight.url() + "/v1", "sk-bench", prompt, root / "codex-home",
                                           root / "codex.log");
          if (c.wall < 0) throw std::runtime_error(std::string("codex exec failed (") + ways[w].name + "): " +
                                                   read_text(root / "codex.log").substr(0, 2000));
          wall[w].push_back(c.wall);
          used[w].push_back(c.cpu);
        }
      }
      std::printf("codex exec, %zu deltas in a burst, median of %d alternating runs, load %s:\n", chunks, codex_runs,
                  tw::bench::load_average().c_str());
      for (size_t w = 0; w < ways.size(); ++w) {
        std::printf("  %-13s %8.1f ms wall (%.3f), codex CPU %8.1f ms (%.3f)\n", ways[w].name, median(wall[w]) * 1e3,
                    median(wall[w]) / median(wall[1]), median(used[w]) * 1e3, median(used[w]) / median(used[1]));
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "codex_relay_stream_bench: " << e.what() << "\n" << read_text(root / "stderr.txt").substr(0, 4000);
    exit_code = 1;
  }
  tw::bench::stop_program(running);
  tw::bench::stop_program(baseline_running);
  std::error_code ec;
  fs::remove_all(root, ec);
  return exit_code;
}
