// Relay latency: from member A's `result` event to the send of the member it mentioned,
// through the real store and the runtime's threads. Reports p50 and p99 over 200 rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "features/group_chat/manager.h"
#include "support/testkit.h"

namespace tw::group_chat {
namespace {

namespace ev = session::ev;
using Clock = std::chrono::steady_clock;

struct Sends {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int64_t, Clock::time_point>> seen;
  std::pair<int64_t, Clock::time_point> wait(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    return seen.size() >= n ? seen[n - 1] : std::pair<int64_t, Clock::time_point>{0, {}};
  }
};

void BM_RelayLatency(benchmark::State& state) {
  testkit::TempDir dir;
  auto st = testkit::open_state(dir.path());
  testkit::NullSink sink;
  testkit::CommandRunner runner(sink);
  Sends sends;
  GroupChatServices services;
  services.send = [&](int64_t task, std::string) -> boost::asio::awaitable<void> {
    {
      std::lock_guard lock(sends.mu);
      sends.seen.emplace_back(task, Clock::now());
    }
    sends.cv.notify_all();
    co_return;
  };
  auto gm = std::make_shared<GroupChatManager>(st->db, &runner.app(), services);
  int64_t group;
  std::string a, b;
  {
    auto c = st->db->lock();
    auto ws = store::upsert_workspace(*c, "w", "/w", false);
    store::GroupMemberInput in;
    in.name = "A";
    a = store::create_group_member(*c, in).id;
    in.name = "B";
    b = store::create_group_member(*c, in).id;
    group = store::create_group_chat(*c, ws.id, "g", std::vector<std::string>{a, b}).id;
    store::update_group_settings(*c, group, 1000000, false, false, 1.0);
  }
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int round = 0; round < 200; ++round) {
      size_t base = sends.seen.size();
      gm->start_group_round(group, {{a}, false});
      int64_t a_task = sends.wait(base + 1).first;
      gm->on_task_event(a_task, ev::AssistantText{"@B go", std::nullopt});
      auto t0 = Clock::now();
      gm->on_task_event(a_task, ev::Result{false});
      auto [b_task, t1] = sends.wait(base + 2);
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      gm->on_task_event(b_task, ev::Result{false});
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  runner.stop();
}
BENCHMARK(BM_RelayLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::group_chat

BENCHMARK_MAIN();
