// The task-event fan-out: 10,000 streaming deltas of one task pushed to two subscribed
// devices (sealed, numbered, kept and queued for each), as the per-task emitter calls the
// bridge on an agent's reader thread. Reports events/s and the p50/p99 time one push adds
// to the emitter; a push for a task nobody has open is timed too (it should cost a lookup).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "features/bridge/bridge.h"

namespace {

using namespace tw;
namespace fs = std::filesystem;

store::Sealer clear_sealer() {
  return {[](std::string_view s) { return std::string(s); },
          [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
}

struct Setup {
  fs::path dir;
  std::shared_ptr<store::StoreHandle> db;
  std::shared_ptr<bridge::BridgeManager> mgr;
  std::optional<bridge::TransportConfig> transport;
  std::vector<std::string> bindings;

  Setup() {
    char tmpl[] = "/tmp/tw-fanout-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    db = std::make_shared<store::StoreHandle>(store::StoreHandle::open(dir / "tarnwheel.db", {clear_sealer(), {}}));
    bridge::BridgeManager::Options o;
    o.store = db;
    o.start_transport = [this](bridge::TransportConfig c) { transport = std::move(c); };
    mgr = bridge::BridgeManager::create(std::move(o));
    store::set_bridge_relay(*db->lock(), "ws://relay.bench", "t");
    mgr->restart_relay();
    auto link = mgr->begin_pairing_session();
    for (const char* id : {"dev-a", "dev-b"}) {
      auto dh = protocol::generate_dh_keypair();
      auto sign = protocol::generate_signing_key();
      nlohmann::json req = {{"app_device_id", id},
                            {"code", link.code},
                            {"app_sign_pub", protocol::b64_encode(sign.public_key)},
                            {"app_dh_pub", protocol::b64_encode(dh.public_key)}};
      std::string text = req.dump();
      mgr->on_envelope(bridge::Envelope{2, bridge::EnvelopeKind::kPair, "b", id, link.pc_device_id, 0,
                                        bridge::Bytes(text.begin(), text.end())});
      auto key = *protocol::derive_session_key(dh.secret, link.pc_dh_pub);
      bindings.push_back(protocol::derive_binding_id(key));
      mgr->subscribe_task(1, bindings.back(), id);
    }
  }
  ~Setup() {
    mgr->stop();
    fs::remove_all(dir);
  }
  // The relay acknowledges as it goes, so the outboxes stay small.
  void drain_and_ack() {
    while (transport->queue->pop()) {
    }
    for (const auto& b : bindings) {
      mgr->on_envelope(bridge::Envelope{2, bridge::EnvelopeKind::kAck, b, "dev", "pc", UINT64_MAX, {}});
    }
  }
};

void BM_FanOutDeltasToTwoDevices(benchmark::State& state) {
  Setup s;
  constexpr int kEvents = 10000;
  std::vector<double> per_push;
  per_push.reserve(kEvents);
  for (auto _ : state) {
    per_push.clear();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
      session::DisplayEvent ev = session::ev::AssistantDelta{"token " + std::to_string(i) + " of the answer", std::nullopt};
      auto a = std::chrono::steady_clock::now();
      bridge::bridge_push_task_event(*s.mgr, 1, ev);
      per_push.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
      if (i % 256 == 0) s.drain_and_ack();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["events_per_s"] = kEvents / secs;
    s.drain_and_ack();
  }
  std::sort(per_push.begin(), per_push.end());
  state.counters["p50_us"] = per_push[per_push.size() / 2];
  state.counters["p99_us"] = per_push[per_push.size() * 99 / 100];
}
BENCHMARK(BM_FanOutDeltasToTwoDevices)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PushForATaskNobodyHasOpen(benchmark::State& state) {
  Setup s;
  session::DisplayEvent ev = session::ev::AssistantDelta{"token", std::nullopt};
  for (auto _ : state) bridge::bridge_push_task_event(*s.mgr, 2, ev);
}
BENCHMARK(BM_PushForATaskNobodyHasOpen);

}  // namespace

BENCHMARK_MAIN();
