#include "features/bridge/manager.h"

#include <gtest/gtest.h>

#include <thread>
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "dispatch/state.h"
#include "features/bridge/test_support.h"
#include "support/testkit.h"

namespace tw::bridge {
namespace {

using testing::Device;
using testing::str;

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs SQL on the database file over a second connection, as a damaged install would leave it.
void raw_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
  sqlite3_close(c);
}

class BridgeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    if (mgr) mgr->stop();
    mgr.reset();
    if (!st) st = testkit::open_state(data.path());
    BridgeManager::Options o;
    o.store = st->db;
    o.online = &st->bridge_online;
    o.default_relay_url = "wss://default.example/ws";
    o.clock = [this] { return now; };
    o.relay_activity = [this](bool on) { activity.push_back(on); };
    o.start_transport = [this](TransportConfig c) { transport = std::move(c); };
    mgr = BridgeManager::create(std::move(o));
    mgr->set_emitter([this](const std::string& n, const Json& p) { events.push_back(n + " " + p.dump()); });
    mgr->set_request_sink([this](const std::string& b, const std::string& d, bool revoked, std::string text) {
      handled.push_back(b + " " + d + (revoked ? " revoked " : " ") + text);
    });
  }
  // A relay setting and a running "transport" whose queue the test reads.
  void connect() {
    store::set_bridge_relay(*st->db->lock(), "ws://relay.test", "tok");
    mgr->restart_relay();
    ASSERT_TRUE(transport && transport->queue);
  }
  std::vector<Frame> drain() {
    std::vector<Frame> out;
    while (auto f = transport->queue->pop()) out.push_back(std::move(*f));
    return out;
  }
  std::vector<Envelope> envelopes() {
    std::vector<Envelope> out;
    for (auto& f : drain()) {
      if (auto* e = std::get_if<Envelope>(&f)) out.push_back(*e);
    }
    return out;
  }
  // Pairs `dev` through the pending link and drops the frames it caused.
  void pair(Device& dev) {
    mgr->on_envelope(dev.pair(payload));
    drain();
  }
  int64_t stored_devices() {
    return static_cast<int64_t>(store::list_bridge_devices(*st->db->lock(), false).size());
  }

  testkit::TempDir data{"tw-bridge-mgr"};
  std::shared_ptr<state::AppState> st;
  std::shared_ptr<BridgeManager> mgr;
  std::optional<TransportConfig> transport;
  std::chrono::system_clock::time_point now = std::chrono::sys_days{std::chrono::year{2024} / 6 / 1};
  std::vector<bool> activity;
  std::vector<std::string> events;
  std::vector<std::string> handled;
  protocol::PairingPayload payload;
};

TEST_F(BridgeManagerTest, IdentityIsMadeOnceAndTheDeviceIdFollowsTheSigningKey) {
  std::string first = mgr->pc_device_id();
  EXPECT_EQ(first, protocol::encode_key_b64url(mgr->sign_public()));
  auto dh = mgr->dh_public();
  reopen();
  EXPECT_EQ(mgr->pc_device_id(), first);
  EXPECT_EQ(mgr->dh_public(), dh);

  // An unusable stored seed: a fresh key for this run, and an id that matches it.
  raw_sql(data.path() / "tarnwheel.db", "UPDATE bridge_config SET sign_secret_b64 = 'not base64!'");
  reopen();
  EXPECT_NE(mgr->pc_device_id(), first);
  EXPECT_EQ(mgr->pc_device_id(), protocol::encode_key_b64url(mgr->sign_public()));
  EXPECT_EQ(mgr->dh_public(), dh) << "the usable DH secret stays";
  payload = mgr->begin_pairing_session();
  EXPECT_EQ(payload.pc_device_id, mgr->pc_device_id());
}

TEST_F(BridgeManagerTest, RelaySettingStartsAndStopsTheTransport) {
  mgr->restart_relay();
  EXPECT_FALSE(transport) << "no relay stored: nothing runs";
  EXPECT_FALSE(mgr->get_relay());
  mgr->save_relay("   ", "t");
  mgr->restart_relay();
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->url, "wss://default.example/ws");
  EXPECT_EQ(transport->token, "t");
  EXPECT_EQ(protocol::signing_key_from_seed(transport->signing_seed.span()).public_key, mgr->sign_public());
  mgr->save_relay(" ws://x ", "");
  mgr->restart_relay();
  EXPECT_EQ(transport->url, " ws://x ") << "a URL with spaces around it is used as it is";

  transport->on_status(true);
  EXPECT_TRUE(st->bridge_online.load());
  auto queue = transport->queue;
  auto flag = transport->stop;
  mgr->stop();
  EXPECT_FALSE(st->bridge_online.load());
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(queue->closed());
  EXPECT_EQ(events, std::vector<std::string>{"bridge/status \"online\""}) << "stop emits nothing";
  transport->on_status(false);
  EXPECT_EQ(events.back(), "bridge/status \"offline\"");
  EXPECT_EQ(activity.back(), false);
}

TEST_F(BridgeManagerTest, PairingStoresTheDeviceAndAnswersSealedPaired) {
  connect();
  payload = mgr->begin_pairing_session();
  EXPECT_EQ(payload.code.size(), 12u);
  auto subs = drain();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(std::get<Subscribe>(subs[0]).binding_id,
            protocol::derive_pair_bootstrap_binding(payload.code, payload.pc_dh_pub));

  Device dev("phone-1");
  mgr->on_envelope(dev.pair(payload));
  auto out = drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<Subscribe>(out[0]).binding_id, dev.binding);
  const auto& reply = std::get<Envelope>(out[1]);
  EXPECT_EQ(reply.seq, 0u);
  EXPECT_EQ(reply.from, mgr->pc_device_id());
  EXPECT_EQ(reply.to, "phone-1");
  EXPECT_EQ(dev.open(reply), R"({"t":"paired"})");
  auto rows = mgr->list_devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].device_id, "phone-1");
  EXPECT_EQ(rows[0].binding_id, dev.binding);
  EXPECT_EQ(rows[0].app_sign_pub_b64, protocol::b64_encode(dev.sign.public_key));
  EXPECT_FALSE(rows[0].name);
  EXPECT_EQ(*protocol::b64_decode(rows[0].session_key_b64),
            Bytes(dev.key.span().begin(), dev.key.span().end()));

  // A second device pairs from the same link within its lifetime, with its own binding.
  Device other("phone-2");
  mgr->on_envelope(other.pair(payload));
  EXPECT_NE(other.binding, dev.binding);
  EXPECT_EQ(mgr->list_devices().size(), 2u);
}

TEST_F(BridgeManagerTest, BadPairRequestsAreDroppedAndStoreNothing) {
  connect();
  Device dev("d");
  // Nothing pending yet.
  protocol::PairingPayload none;
  none.pc_dh_pub = mgr->dh_public();
  none.pc_device_id = mgr->pc_device_id();
  none.code = "AAAAAAAAAAAA";
  mgr->on_envelope(dev.pair(none));
  payload = mgr->begin_pairing_session();
  drain();

  std::string code = payload.code;
  std::string one_off = code;
  one_off[0] = one_off[0] == 'A' ? 'B' : 'A';
  std::string pub = protocol::b64_encode(dev.sign.public_key);
  std::string dhpub = protocol::b64_encode(dev.dh.public_key);
  std::string short_dh = protocol::b64_encode(Bytes(31, 9));
  auto req = [&](std::string c, std::string s, std::string d) {
    return R"({"app_device_id":"d","code":")" + c + R"(","app_sign_pub":")" + s + R"(","app_dh_pub":")" + d + "\"}";
  };
  std::string unpadded = dhpub.substr(0, dhpub.size() - 1);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"one character off", req(one_off, pub, dhpub)},
      {"extra character", req(code + "A", pub, dhpub)},
      {"31-byte dh key", req(code, pub, short_dh)},
      {"31-byte sign key", req(code, protocol::b64_encode(Bytes(31, 1)), dhpub)},
      {"bad base64", req(code, pub, unpadded)},
      {"url-safe base64", req(code, pub, protocol::b64url_encode(dev.dh.public_key))},
      {"duplicate key", R"({"code":"x",)" + req(code, pub, dhpub).substr(1)},
      {"missing key", R"({"app_device_id":"d","code":")" + code + R"(","app_dh_pub":")" + dhpub + "\"}"},
      {"trailing text", req(code, pub, dhpub) + " x"},
      {"low-order dh key", req(code, pub, protocol::b64_encode(Bytes(32, 0)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mgr->on_envelope(dev.raw_pair(payload, c.text));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(stored_devices(), 0);
  }
  // Trailing white space is allowed.
  mgr->on_envelope(dev.raw_pair(payload, req(code, pub, dhpub) + " \n"));
  EXPECT_EQ(stored_devices(), 1);
}

TEST_F(BridgeManagerTest, PairingCodesExpireAndANewLinkReplacesTheOld) {
  connect();
  payload = mgr->begin_pairing_session();
  auto old = payload;
  payload = mgr->begin_pairing_session();
  Device a("a");
  mgr->on_envelope(a.pair(old));
  EXPECT_EQ(stored_devices(), 0) << "the first link's code no longer pairs";
  EXPECT_EQ(mgr->subscriptions().back(), protocol::derive_pair_bootstrap_binding(payload.code, payload.pc_dh_pub));
  now += kPairingLifetime;
  Device b("b");
  mgr->on_envelope(b.pair(payload));
  EXPECT_EQ(stored_devices(), 0) << "ten minutes after the link, its code is void";
  EXPECT_TRUE(mgr->subscriptions().empty());
  now -= 1s;
  mgr->on_envelope(b.pair(payload));
  EXPECT_EQ(stored_devices(), 1);
}

TEST_F(BridgeManagerTest, ReceivingAcceptsOnlyTheNextSeqAndAcksEverythingThatOpens) {
  connect();
  payload = mgr->begin_pairing_session();
  Device dev("dev");
  pair(dev);
  auto acks = [&] {
    std::vector<uint64_t> out;
    for (auto& e : envelopes()) {
      EXPECT_EQ(e.kind, EnvelopeKind::kAck);
      EXPECT_TRUE(e.payload.empty());
      EXPECT_EQ(e.to, "dev");
      out.push_back(e.seq);
    }
    return out;
  };
  auto first = dev.data("one", 1);
  mgr->on_envelope(first);
  EXPECT_EQ(acks(), std::vector<uint64_t>{1});
  mgr->on_envelope(first);
  EXPECT_EQ(acks(), std::vector<uint64_t>{1}) << "a repeat is acked, not handled";
  auto third = dev.data("three", 3);
  mgr->on_envelope(third);
  EXPECT_EQ(acks(), std::vector<uint64_t>{1}) << "after a gap: acked with the watermark";
  mgr->on_envelope(dev.data("two", 2));
  EXPECT_EQ(acks(), std::vector<uint64_t>{2});
  mgr->on_envelope(third);
  EXPECT_EQ(acks(), std::vector<uint64_t>{3});
  EXPECT_EQ(handled, (std::vector<std::string>{dev.binding + " dev one", dev.binding + " dev two",
                                               dev.binding + " dev three"}));

  // What does not open gets no ack: another `to`, a short payload, a bad tag, an unknown binding.
  auto moved = dev.data("x", 4, "someone-else");
  moved.to = dev.pc_id;
  auto shortp = dev.data("x", 4);
  shortp.payload.resize(39);
  auto badtag = dev.data("x", 4);
  badtag.payload.back() ^= 1;
  auto unknown = dev.data("x", 4);
  unknown.binding_id = "nobody";
  for (const auto& e : {moved, shortp, badtag, unknown}) mgr->on_envelope(e);
  EXPECT_TRUE(acks().empty());
  EXPECT_EQ(handled.size(), 3u);
  EXPECT_EQ(store::list_bridge_devices(*st->db->lock(), true)[0].recv_watermark, 3);
}

TEST_F(BridgeManagerTest, OutboxKeepsMessagesUntilAckedAndResendsThemUnchanged) {
  connect();
  payload = mgr->begin_pairing_session();
  Device dev("dev");
  pair(dev);
  mgr->stop();  // the relay is down
  for (const char* m : {"a", "b", "c"}) mgr->send_to_device(dev.binding, "dev", m);
  mgr->send_to_device("unknown", "dev", "ignored");
  auto resend = mgr->resend_pending();
  ASSERT_EQ(resend.size(), 3u);
  std::vector<std::string> opened;
  for (size_t i = 0; i < resend.size(); ++i) {
    const auto& e = std::get<Envelope>(resend[i]);
    EXPECT_EQ(e.seq, i + 1);
    opened.push_back(dev.open(e).value_or("?"));
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(mgr->resend_pending(), resend) << "byte for byte the same each time";
  EXPECT_EQ(store::list_bridge_devices(*st->db->lock(), true)[0].send_seq, 4);

  connect();
  EXPECT_EQ(std::get<Envelope>(mgr->resend_pending()[0]).payload, std::get<Envelope>(resend[0]).payload);
  mgr->on_envelope(Envelope{2, EnvelopeKind::kAck, dev.binding, "dev", "pc", 0, {}});
  EXPECT_EQ(mgr->resend_pending().size(), 3u) << "ack 0 removes nothing";
  mgr->on_envelope(Envelope{2, EnvelopeKind::kAck, dev.binding, "dev", "pc", 2, {}});
  ASSERT_EQ(mgr->resend_pending().size(), 1u);
  EXPECT_EQ(std::get<Envelope>(mgr->resend_pending()[0]).seq, 3u);

  // After a restart the outbox is gone and numbering goes on.
  reopen();
  EXPECT_TRUE(mgr->resend_pending().empty());
  connect();
  mgr->send_to_device(dev.binding, "dev", "d");
  auto sent = envelopes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seq, 4u);
  EXPECT_EQ(dev.open(sent[0]), "d");
}

TEST_F(BridgeManagerTest, AnOfflineDeviceStopsQueueingEventsPastTheCap) {
  connect();
  payload = mgr->begin_pairing_session();
  Device dev("dev");
  pair(dev);
  mgr->stop();
  for (size_t i = 0; i < kOutboxEventLimit + 5; ++i) mgr->send_to_device(dev.binding, "dev", "{}", MessageClass::kEvent);
  EXPECT_EQ(mgr->resend_pending().size(), kOutboxEventLimit);
  mgr->send_to_device(dev.binding, "dev", R"({"m":"reply"})");
  auto all = mgr->resend_pending();
  ASSERT_EQ(all.size(), kOutboxEventLimit + 1);
  EXPECT_EQ(std::get<Envelope>(all.back()).seq, kOutboxEventLimit + 1) << "skipped events took no seq";
}

// Senders on several threads (agent readers, request arms): a device takes messages only
// in sequence, so each device's frames must reach the transport in seq order, and one
// text to two devices goes out once to each.
TEST_F(BridgeManagerTest, ConcurrentSendersQueueEachDevicesFramesInSeqOrder) {
  connect();
  payload = mgr->begin_pairing_session();
  Device a("dev-a"), b("dev-b");
  pair(a);
  pair(b);
  drain();
  constexpr int kThreads = 4, kEach = 60;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2) {
          mgr->send_to_device(a.binding, "dev-a", "solo");
        } else {
          mgr->send_to_devices({{a.binding, "dev-a"}, {b.binding, "dev-b"}}, "both " + std::to_string(t));
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  std::map<std::string, std::vector<uint64_t>> seqs;
  for (const auto& e : envelopes()) {
    if (e.kind == EnvelopeKind::kData) seqs[e.binding_id].push_back(e.seq);
  }
  ASSERT_EQ(seqs[a.binding].size(), size_t{kThreads * kEach});
  ASSERT_EQ(seqs[b.binding].size(), size_t{kThreads * kEach / 2});
  for (auto* dev : {&a, &b}) {
    const auto& got = seqs[dev->binding];
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i + 1) << dev->id << " frame " << i;
  }
  auto rows = store::list_bridge_devices(*st->db->lock(), true);
  for (const auto& r : rows) EXPECT_EQ(r.send_seq, r.device_id == "dev-a" ? kThreads * kEach + 1 : kThreads * kEach / 2 + 1);
}

TEST_F(BridgeManagerTest, SubscriptionsListEveryChannelAndThePendingBootstrapLast) {
  connect();
  payload = mgr->begin_pairing_session();
  Device a("a"), b("b");
  pair(a);
  pair(b);
  auto subs = mgr->subscriptions();
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs.back(), protocol::derive_pair_bootstrap_binding(payload.code, payload.pc_dh_pub));
  std::set<std::string> first_two(subs.begin(), subs.end() - 1);
  EXPECT_EQ(first_two, (std::set<std::string>{a.binding, b.binding}));
}

TEST_F(BridgeManagerTest, UnbindingMessagesMarksAndUnsubscribesEveryChannelOfTheDevice) {
  connect();
  payload = mgr->begin_pairing_session();
  Device first("dev"), again("dev"), other("other");
  pair(first);
  pair(again);  // the same device paired again: a second channel
  pair(other);
  mgr->subscribe_task(7, first.binding, "dev");
  mgr->subscribe_task(7, other.binding, "other");
  mgr->subscribe_task(8, again.binding, "dev");
  mgr->stop();  // the revocation waits in the outboxes

  mgr->unbind_device("dev");
  EXPECT_EQ(mgr->channel_revoked(first.binding), true);
  EXPECT_EQ(mgr->channel_revoked(again.binding), true);
  EXPECT_EQ(mgr->channel_revoked(other.binding), false);
  EXPECT_EQ(mgr->task_subscribers(7), (std::set<std::pair<std::string, std::string>>{{other.binding, "other"}}));
  EXPECT_TRUE(mgr->task_subscribers(8).empty());
  auto pending = mgr->resend_pending();
  std::vector<std::string> revoked;
  for (const auto& f : pending) {
    const auto& e = std::get<Envelope>(f);
    Device& d = e.binding_id == first.binding ? first : again;
    revoked.push_back(d.open(e).value_or("?"));
  }
  EXPECT_EQ(revoked, (std::vector<std::string>{R"({"m":"revoked"})", R"({"m":"revoked"})"}));
  ASSERT_EQ(mgr->list_devices().size(), 1u);
  EXPECT_EQ(mgr->list_devices()[0].device_id, "other");

  // Its requests still open and are acked, and reach the dispatch marked revoked.
  connect();
  mgr->on_envelope(again.next("hi"));
  EXPECT_EQ(handled.back(), again.binding + " dev revoked hi");

  mgr->unbind_device("never-paired");  // no row, no channel: no failure
  // A restart within 30 days loads the device as revoked; after 30 days it is purged.
  reopen();
  EXPECT_EQ(mgr->channel_revoked(again.binding), true);
  now += std::chrono::hours(24 * 31);
  reopen();
  EXPECT_FALSE(mgr->channel_revoked(again.binding));
  EXPECT_TRUE(mgr->channel_revoked(other.binding).has_value());
}

}  // namespace
}  // namespace tw::bridge
