// Every display event of every task passes the group chat observer. Events of a task in no
// group must cost one cached lookup (no store call); a member streaming 2,000 deltas a
// second must reach the window as at most 25 events a second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>

#include "features/group_chat/manager.h"
#include "support/testkit.h"

namespace tw::group_chat {
namespace {

namespace ev = session::ev;
using namespace std::chrono_literals;

struct CountingSink : EventSink {
  std::atomic<size_t> group_events{0};
  void emit(std::string_view, nlohmann::json) override {}
  void emit_text(std::string_view name, std::string) override {
    if (name.rfind("groupchat/", 0) == 0) ++group_events;
  }
};

void BM_EventOfATaskInNoGroup(benchmark::State& state) {
  testkit::TempDir dir;
  auto st = testkit::open_state(dir.path());
  int64_t task;
  {
    auto c = st->db->lock();
    auto ws = store::upsert_workspace(*c, "w", "/w", false);
    task = store::insert_task(*c, ws.id, "t", store::Model::kOpus, store::Effort::kHigh, store::PermissionMode::kDefault,
                              store::CliKind::kClaude, std::nullopt, std::nullopt).id;
  }
  GroupChatManager gm(st->db, nullptr, {});
  session::DisplayEvent e = ev::AssistantDelta{"x", std::nullopt};
  // Holding the store lock proves the cached path never asks the store.
  gm.on_task_event(task, e);
  auto held = st->db->lock();
  for (auto _ : state) gm.on_task_event(task, e);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventOfATaskInNoGroup)->Iterations(1'000'000);

// Five members each stream 2,000 deltas over one simulated second; the clock advances 0.5 ms
// per delta and the flush loop ticks every 20 ms.
void BM_FiveMembersStreaming(benchmark::State& state) {
  testkit::TempDir dir;
  auto st = testkit::open_state(dir.path());
  std::vector<int64_t> tasks;
  int64_t group;
  {
    auto c = st->db->lock();
    auto ws = store::upsert_workspace(*c, "w", "/w", false);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
      store::GroupMemberInput in;
      in.name = "m" + std::to_string(i);
      ids.push_back(store::create_group_member(*c, in).id);
    }
    group = store::create_group_chat(*c, ws.id, "g", ids).id;
    for (const auto& id : ids) {
      int64_t t = store::insert_task(*c, ws.id, "h", store::Model::kOpus, store::Effort::kHigh,
                                     store::PermissionMode::kDefault, store::CliKind::kClaude, std::nullopt, std::nullopt).id;
      store::set_task_group_member(*c, t, group, id);
      tasks.push_back(t);
    }
  }
  boost::asio::io_context io;
  CountingSink sink;
  dispatch::App app(io, sink);
  std::atomic<MonoTime> now{MonoTime{} + 1h};
  size_t per_member = 0;
  for (auto _ : state) {
    auto gm = std::make_shared<GroupChatManager>(st->db, &app, GroupChatServices{}, [&] { return now.load(); });
    sink.group_events = 0;
    MonoTime start = now.load();
    auto next_tick = start + kFlushPeriod;
    for (int i = 0; i < 2000; ++i) {
      for (int64_t t : tasks) gm->on_task_event(t, ev::AssistantDelta{"tok ", std::nullopt});
      now = now.load() + 500us;
      if (now.load() >= next_tick) {
        gm->flush_due_events();
        next_tick += kFlushPeriod;
      }
    }
    now = now.load() + 100ms;
    gm->flush_due_events();
    per_member = sink.group_events / tasks.size();
  }
  state.counters["groupchat_events_per_member_per_s"] = static_cast<double>(per_member);
  if (per_member > 25) state.SkipWithError("more than 25 groupchat events per member and second");
}
BENCHMARK(BM_FiveMembersStreaming)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::group_chat

BENCHMARK_MAIN();
