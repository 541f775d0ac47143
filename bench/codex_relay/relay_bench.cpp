// The Codex relay's two costs, each as a ratio to a reference run in the same process:
//
// 1. Converting one Responses request of about 10 MB and 5,000 input items (read, convert,
//    write the Chat Completions body) against `jq -c . FILE >/dev/null` on the same body.
//    Target: convert time / jq time below 3 (the conversion stays linear in the history).
// 2. A streamed answer of 10,000 chunks read by `curl -N` straight from the fake provider
//    (tests/peers/fake_openai_chat.py) and through the relay. Target: relay time / direct
//    time below 1.1.
//
//   codex_relay_bench [--items=N] [--chunks=N] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/versus.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/relay/convert/convert.h"
#include "support/fake_model.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

size_t g_items = 5000;
size_t g_chunks = 10000;
fs::path g_dir;
fs::path g_body;
std::string g_text;

// The recorded Codex request with its history grown to g_items items of about 2 KB each:
// user turns, shell calls and their outputs, reasoning, as a long session has them.
bool build_request() {
  std::ifstream in(TW_BENCH_FIXTURE);
  std::stringstream ss;
  ss << in.rdbuf();
  Json body = Json::parse(ss.str(), nullptr, false);
  if (body.is_discarded()) return false;
  Json input = Json::array();
  std::string filler(1900, 'x');
  for (size_t i = 0; input.size() < g_items; ++i) {
    std::string id = "call_" + std::to_string(i);
    switch (i % 4) {
      case 0:
        input.push_back(Json{
            {"type", "message"},
            {"role", "user"},
            {"content", Json::array({Json{{"type", "input_text"}, {"text", "turn " + filler}}})}});
        break;
      case 1:
        input.push_back(
            Json{{"type", "reasoning"},
                 {"summary", Json::array({Json{{"type", "summary_text"}, {"text", filler}}})}});
        break;
      case 2:
        input.push_back(Json{{"type", "function_call"},
                             {"call_id", id},
                             {"name", "exec_command"},
                             {"arguments", Json{{"cmd", "cat " + filler}}.dump()}});
        break;
      default:
        input.push_back(Json{{"type", "function_call_output"},
                             {"call_id", "call_" + std::to_string(i - 1)},
                             {"output", filler}});
    }
  }
  body["input"] = std::move(input);
  body["stream"] = true;
  g_text = body.dump();
  g_body = g_dir / "request.json";
  std::ofstream out(g_body, std::ios::binary);
  out << g_text;
  return static_cast<bool>(out);
}

size_t convert_once() {
  Json body = Json::parse(g_text);
  Json echo = tw::codex::relay::request_echo_subset(body);
  auto request = tw::codex::relay::read_responses_request(std::move(body));
  auto built = tw::codex::relay::build_relay_chat_request(request);
  return tw::codex::relay::write_chat_request(built.chat).size() + echo.size();
}

void BM_ConvertRequestVsJq(benchmark::State& state) {
  auto t = tw::bench::time_versus(
      state, "jq did not run", [] { return tw::bench::time_jq_compact(g_body); },
      [] { benchmark::DoNotOptimize(convert_once()); });
  if (!t) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_text.size()));
  state.counters["items"] = static_cast<double>(g_items);
  state.counters["MB"] = static_cast<double>(g_text.size()) / 1e6;
  state.counters["jq_s"] = t->reference / static_cast<double>(state.iterations());
  state.counters["ratio"] = t->ours / t->reference;
}
BENCHMARK(BM_ConvertRequestVsJq)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// ---------------------------------------------------------------------------------------
// Streaming

// Seconds one `curl -N -s` POST takes with its output counted into `bytes`; -1 on failure.
double time_curl(const std::string& url, const std::string& body_file, const std::string& auth,
                 size_t* bytes) {
  fs::path out = g_dir / "curl.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {"curl",
                                   "-N",
                                   "-s",
                                   "--noproxy",
                                   "*",
                                   "-H",
                                   "Content-Type: application/json",
                                   "--data-binary",
                                   "@" + body_file,
                                   url};
  if (!auth.empty()) {
    args.insert(args.end() - 1, "-H");
    args.insert(args.end() - 1, "Authorization: Bearer " + auth);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::error_code ec;
  if (bytes) *bytes = fs::file_size(out, ec);
  return s;
}

void BM_StreamThroughRelayVsDirect(benchmark::State& state) {
  std::optional<tw::testkit::FakeModel> fake;
  try {
    fake.emplace(g_dir / "chat.log", fs::path(TW_BENCH_PEERS) / "fake_openai_chat.py");
  } catch (const std::exception&) {
    state.SkipWithError("fake provider did not start");
    return;
  }
  std::string fake_url = fake->url();
  tw::store::Sealer sealer{
      [](std::string_view c) { return std::string(c); },
      [](std::string_view s) -> std::optional<std::string> { return std::string(s); }};
  auto store = tw::store::StoreHandle::open(g_dir / "tarnwheel.db", {sealer, {}});
  std::string provider;
  {
    auto c = store.lock();
    auto p = tw::store::create_model_provider(*c, "Bench");
    tw::store::ModelProviderEdit e;
    e.id = p.id;
    e.name = "Bench";
    e.openai_base_url = fake_url + "/v1";
    e.api_key = "sk-bench";
    e.models = {"m0"};
    tw::store::update_model_provider(*c, e);
    provider = p.id;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto server =
      tw::codex::RelayServer::start(io, store, tw::codex::kRelayPlaceholders, "bench-key", {});
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  std::string prompt = "CHUNKS " + std::to_string(g_chunks);
  Json tool{{"type", "function"},
            {"function", Json{{"name", "exec_command"}, {"parameters", Json::object()}}}};
  Json chat{{"model", "m0"},
            {"stream", true},
            {"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})},
            {"tools", Json::array({tool})}};
  Json responses{
      {"model", "gpt-5.5"},
      {"stream", true},
      {"input", Json::array({Json{{"type", "message"}, {"role", "user"}, {"content", prompt}}})},
      {"tools", Json::array({Json{{"type", "function"}, {"name", "exec_command"}}})}};
  std::string chat_file = (g_dir / "chat.json").string(),
              responses_file = (g_dir / "responses.json").string();
  std::ofstream(chat_file) << chat.dump();
  std::ofstream(responses_file) << responses.dump();
  std::string relay_url =
      "http://127.0.0.1:" + std::to_string(server->port()) + "/" + provider + "/v1/responses";

  size_t direct_bytes = 0, relay_bytes = 0;
  auto t = tw::bench::time_versus(
      state, "curl did not run",
      [&] { return time_curl(fake_url + "/v1/chat/completions", chat_file, "", &direct_bytes); },
      [&] {
        if (time_curl(relay_url, responses_file, "bench-key", &relay_bytes) < 0)
          state.SkipWithError("relay failed");
      });
  server->stop();
  work.reset();
  io.stop();
  for (auto& th : threads) th.join();
  if (!t) return;
  state.counters["chunks"] = static_cast<double>(g_chunks);
  state.counters["direct_s"] = t->reference / static_cast<double>(state.iterations());
  state.counters["direct_KB"] = static_cast<double>(direct_bytes) / 1e3;
  state.counters["relay_KB"] = static_cast<double>(relay_bytes) / 1e3;
  state.counters["ratio"] = t->ours / t->reference;
}
BENCHMARK(BM_StreamThroughRelayVsDirect)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--items=", 0) == 0) {
      g_items = std::stoul(a.substr(8));
    } else if (a.rfind("--chunks=", 0) == 0) {
      g_chunks = std::stoul(a.substr(9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  g_dir = fs::temp_directory_path() / ("tw-relay-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  if (!build_request()) {
    std::cerr << "cannot build the request from " << TW_BENCH_FIXTURE << "\n";
    return 1;
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
