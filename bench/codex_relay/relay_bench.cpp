// The Codex relay's request conversion as a ratio to a reference run in the same process:
// converting one Responses request of about 10 MB and 5,000 input items (read, convert,
// write the Chat Completions body) against `jq -c . FILE >/dev/null` on the same body.
// Target: convert time / jq time below 3 (the conversion stays linear in the history).
// The streamed answer is timed through the running program by codex_relay_stream_bench.
//
//   codex_relay_bench [--items=N] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/versus.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/relay/convert/convert.h"
#include "drivers/codex/relay/convert/stream_writer.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

size_t g_items = 5000;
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

// The streamed conversion alone, per chunk, for the chunks a long answer is made of
// (nothing to compare with: the figure shows what the relay adds per chunk).
void BM_ConvertStreamChunk(benchmark::State& state) {
  std::vector<std::string> payloads;
  for (int i = 0; i < 1000; ++i) {
    payloads.push_back(R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"m0",)"
                       R"("choices":[{"index":0,"delta":{"content":"word)" +
                       std::to_string(i) + R"( "},"finish_reason":null}]})");
  }
  std::string out;
  size_t n = 0;
  for (auto _ : state) {
    tw::codex::relay::ChatStreamWriter writer(
        tw::codex::relay::new_chat_stream_state("resp_bench", Json::object(), {}));
    writer.chunk(R"({"id":"x","choices":[{"delta":{"role":"assistant","content":"a"}}]})", out);
    for (int k = 0; k < 100; ++k) {
      for (const auto& p : payloads) {
        out.clear();
        writer.chunk(p, out);
      }
    }
    n += 100 * payloads.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_ConvertStreamChunk)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--items=", 0) == 0) {
      g_items = std::stoul(a.substr(8));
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
