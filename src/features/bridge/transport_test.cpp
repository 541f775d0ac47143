#include "features/bridge/transport.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tw::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- A clock that moves only when the test says so ------------------------------------

class VirtualClock : public TransportClock {
 public:
  struct Waiter {
    std::chrono::system_clock::time_point deadline;
    asio::steady_timer* timer;
    bool* fired;
  };
  class Timer : public TransportTimer {
   public:
    Timer(VirtualClock* c, asio::any_io_executor ex) : clock_(c), timer_(ex) {}
    asio::awaitable<bool> wait_for(milliseconds d) override {
      fired_ = false;
      clock_->asked.push_back(d);
      auto it = clock_->waiters_.insert(clock_->waiters_.end(), {clock_->now_ + d, &timer_, &fired_});
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(kTuple);
      clock_->waiters_.erase(it);
      co_return fired_;
    }
    void cancel() override {
      fired_ = false;
      timer_.cancel();
    }

   private:
    VirtualClock* clock_;
    asio::steady_timer timer_;
    bool fired_ = false;
  };

  std::chrono::system_clock::time_point now() override { return now_; }
  std::unique_ptr<TransportTimer> make_timer(asio::any_io_executor ex) override {
    return std::make_unique<Timer>(this, ex);
  }
  void advance(milliseconds d) {
    now_ += d;
    for (auto& w : waiters_) {
      if (w.deadline <= now_) {
        *w.fired = true;
        w.timer->cancel();
      }
    }
  }
  // Durations the transport waited for, in order (pauses, ticks and watchdogs).
  std::vector<milliseconds> asked;
  std::vector<milliseconds> pauses() const {
    std::vector<milliseconds> out;
    for (auto d : asked) {
      if (d != kPingPeriod && d != kConnectTimeout && d != kChallengeTimeout) out.push_back(d);
    }
    return out;
  }

 private:
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1700000000)};
  std::list<Waiter> waiters_;
};

// ---- A scripted relay on loopback ------------------------------------------------------

using Ws = websocket::stream<beast::tcp_stream>;
using Script = std::function<asio::awaitable<void>(std::shared_ptr<Ws>, int connection)>;

asio::awaitable<std::optional<std::string>> recv(Ws& ws) {
  beast::flat_buffer b;
  auto [ec, n] = co_await ws.async_read(b, kTuple);
  if (ec) co_return std::nullopt;
  co_return beast::buffers_to_string(b.data());
}
asio::awaitable<void> send(Ws& ws, const std::string& text, bool binary = false) {
  ws.binary(binary);
  co_await ws.async_write(asio::buffer(text), kTuple);
}

class RelayTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    queue_ = std::make_shared<FrameQueue>();
    stop_ = std::make_shared<std::atomic<bool>>(false);
    clock_ = std::make_shared<VirtualClock>();
    seed_ = protocol::generate_signing_key();
  }

  // The relay accepts every connection and runs `script` on it after the handshake.
  void serve(Script script, bool handshake = true) {
    asio::co_spawn(
        io_,
        [this, script, handshake]() -> asio::awaitable<void> {
          for (int n = 0;; ++n) {
            auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
            if (ec) co_return;
            ++accepted;
            auto ws = std::make_shared<Ws>(std::move(sock));
            if (!handshake) {
              held_.push_back(ws);
              continue;
            }
            asio::co_spawn(
                io_,
                [ws, script, n]() -> asio::awaitable<void> {
                  auto [hec] = co_await ws->async_accept(kTuple);
                  if (hec) co_return;
                  co_await script(ws, n);
                },
                asio::detached);
          }
        },
        asio::detached);
  }

  TransportConfig config(std::string url = "") {
    TransportConfig c;
    c.url = url.empty() ? "ws://127.0.0.1:" + std::to_string(port_) + "/relay" : url;
    c.token = "tok";
    c.subscriptions = [this] { return subs; };
    c.resend = [this] { return resend; };
    c.on_frame = [this](Frame f) { frames.push_back(std::move(f)); };
    c.on_status = [this](bool on) { statuses.push_back(on); };
    c.stop = stop_;
    c.queue = queue_;
    c.signing_seed = seed_.seed;
    c.clock = clock_;
    return c;
  }

  void start(TransportConfig c) {
    asio::co_spawn(asio::make_strand(io_), bridge_transport_loop(std::move(c)),
                   [this](std::exception_ptr) { finished = true; });
  }
  void stop() {
    stop_->store(true);
    queue_->close();
  }

  // Runs the runtime until `pred` holds, at most two real seconds.
  bool run_until(const std::function<bool()>& pred) {
    auto limit = std::chrono::steady_clock::now() + 2s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      io_.run_for(2ms);
    }
    return true;
  }
  void settle() {
    for (int i = 0; i < 20; ++i) io_.run_for(2ms);
  }
  void TearDown() override {
    stop();
    run_until([&] { return finished; });
    acceptor_.close();
    held_.clear();
    io_.run_for(20ms);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::shared_ptr<FrameQueue> queue_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<VirtualClock> clock_;
  protocol::SigningKey seed_;
  std::vector<std::shared_ptr<Ws>> held_;

 public:
  std::vector<std::string> subs{"b1", "b2"};
  std::vector<Frame> resend;
  std::vector<Frame> frames;
  std::vector<bool> statuses;
  std::vector<std::string> seen;  // what the relay read, in order
  // The relay's handlers still run in TearDown, after a test body's locals are gone, so
  // what they write lives here.
  std::string ws_pong;
  bool answer_pings = false;
  int closed_connections = 0;
  int accepted = 0;
  bool finished = false;
};

const std::string kChallenge = R"({"t":"challenge","c":{"nonce":"bm9uY2U="}})";
const std::string kWelcome = R"({"t":"welcome","c":{"buffered":0}})";

TEST_F(RelayTransport, StopBeforeTheFirstRunNeverConnects) {
  serve([](auto, int) -> asio::awaitable<void> { co_return; });
  stop();
  start(config());
  ASSERT_TRUE(run_until([&] { return finished; }));
  settle();
  EXPECT_EQ(accepted, 0);
  EXPECT_TRUE(statuses.empty());
}

TEST_F(RelayTransport, HelloIsSignedAndFramesFlowBothWays) {
  resend = {Envelope{2, EnvelopeKind::kData, "b1", "pc", "dev", 4, {1, 2, 3}}};
  serve([this](std::shared_ptr<Ws> ws, int) -> asio::awaitable<void> {
    // Frames before the challenge, and a binary challenge, are skipped.
    co_await send(*ws, kWelcome);
    co_await send(*ws, kChallenge, true);
    co_await send(*ws, "garbage");
    co_await send(*ws, kChallenge);
    for (;;) {
      auto m = co_await recv(*ws);
      if (!m) co_return;
      seen.push_back(*m);
      if (seen.size() == 3) {  // hello, resend, first ping
        co_await send(*ws, kWelcome);
        co_await send(*ws, kWelcome);
        co_await send(*ws, R"({"t":"ping"})");
        co_await send(*ws, R"({"t":"pong"})");
        ws->control_callback([this](websocket::frame_type k, beast::string_view p) {
          if (k == websocket::frame_type::pong) ws_pong = std::string(p);
        });
        co_await ws->async_ping(websocket::ping_data("abc"), kTuple);
      }
    }
  });
  start(config());
  ASSERT_TRUE(run_until([&] { return seen.size() >= 4; }));
  // The hello: token, device id from the seed, the subscriptions, a valid signature.
  auto hello = read_frame(seen[0]);
  ASSERT_TRUE(hello && std::holds_alternative<Hello>(*hello));
  const Hello& h = std::get<Hello>(*hello);
  EXPECT_EQ(h.token, "tok");
  EXPECT_EQ(h.device_id, protocol::encode_key_b64url(seed_.public_key));
  EXPECT_EQ(h.subscriptions, subs);
  auto msg = protocol::hello_sign_message(protocol::as_bytes("nonce"), h.device_id, h.subscriptions);
  EXPECT_EQ(crypto_sign_verify_detached(h.sig.data(), msg.data(), msg.size(), h.sign_pub.data()), 0);
  EXPECT_EQ(read_frame(seen[1]), std::optional<Frame>(resend[0]));
  EXPECT_EQ(seen[2], R"({"t":"ping"})") << "the first ping goes out as the loop starts";
  EXPECT_EQ(seen[3], R"({"t":"pong"})");
  ASSERT_TRUE(run_until([&] { return ws_pong == "abc"; }));
  EXPECT_EQ(statuses, (std::vector<bool>{true, true}));
  ASSERT_EQ(frames.size(), 2u) << "two welcomes; ping and pong never reach the callback";
  EXPECT_TRUE(std::holds_alternative<Welcome>(frames[0]));

  queue_->push(Subscribe{"b1"});
  ASSERT_TRUE(run_until([&] { return seen.size() >= 5; }));
  EXPECT_EQ(seen[4], R"({"t":"subscribe","c":{"binding_id":"b1"}})");
}

TEST_F(RelayTransport, FramesQueuedWhileOfflineGoOutAfterHelloAndResends) {
  queue_->push(Subscribe{"b1"});
  resend = {Envelope{2, EnvelopeKind::kData, "b1", "pc", "dev", 1, {9}}};
  serve([this](std::shared_ptr<Ws> ws, int) -> asio::awaitable<void> {
    co_await send(*ws, kChallenge);
    for (;;) {
      auto m = co_await recv(*ws);
      if (!m) co_return;
      seen.push_back(*m);
    }
  });
  start(config());
  ASSERT_TRUE(run_until([&] { return seen.size() >= 4; }));
  EXPECT_NE(seen[0].find("\"hello\""), std::string::npos);
  EXPECT_NE(seen[1].find("\"msg\""), std::string::npos);
  std::vector<std::string> rest{seen[2], seen[3]};
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{R"({"t":"ping"})", R"({"t":"subscribe","c":{"binding_id":"b1"}})"}));
}

TEST_F(RelayTransport, SilenceDropsAtTheSixtySecondTickAndPongsKeepItAlive) {
  serve([this](std::shared_ptr<Ws> ws, int) -> asio::awaitable<void> {
    co_await send(*ws, kChallenge);
    for (;;) {
      auto m = co_await recv(*ws);
      if (!m) {
        ++closed_connections;
        co_return;
      }
      seen.push_back(*m);
      if (*m == R"({"t":"ping"})" && answer_pings) co_await send(*ws, R"({"t":"pong"})");
    }
  });
  start(config());
  auto pings = [&] { return std::count(seen.begin(), seen.end(), R"({"t":"ping"})"); };
  ASSERT_TRUE(run_until([&] { return pings() == 1; }));
  for (int i = 1; i <= 2; ++i) {
    clock_->advance(20s);
    ASSERT_TRUE(run_until([&] { return pings() == i + 1; }));
  }
  EXPECT_EQ(closed_connections, 0);
  clock_->advance(20s);  // 60 s of silence at this tick
  ASSERT_TRUE(run_until([&] { return closed_connections == 1; }));
  ASSERT_TRUE(run_until([&] { return !statuses.empty(); }));
  EXPECT_EQ(statuses, std::vector<bool>{false});
  EXPECT_EQ(pings(), 3);
  EXPECT_EQ(clock_->pauses(), std::vector<milliseconds>{500ms}) << "a clean end pauses 500 ms";

  // Next connection: pongs answer every ping, and two minutes pass without a drop.
  answer_pings = true;
  seen.clear();
  clock_->advance(500ms);
  ASSERT_TRUE(run_until([&] { return pings() == 1; }));
  for (int i = 1; i <= 6; ++i) {
    clock_->advance(20s);
    ASSERT_TRUE(run_until([&] { return pings() == i + 1; }));
  }
  EXPECT_EQ(closed_connections, 1);
}

TEST_F(RelayTransport, BackOffDoublesOnFailedConnects) {
  // A port with nothing listening: every attempt fails.
  tcp::acceptor closed(io_, {asio::ip::address_v4::loopback(), 0});
  std::string dead = "ws://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  start(config(dead));
  for (milliseconds d : {500ms, 1000ms, 2000ms}) {
    size_t n = clock_->pauses().size();
    ASSERT_TRUE(run_until([&] { return clock_->pauses().size() == n + 1; }));
    EXPECT_EQ(clock_->pauses().back(), d);
    clock_->advance(d);
  }
  EXPECT_EQ(statuses, (std::vector<bool>{false, false, false}));
}

TEST_F(RelayTransport, CleanCloseAfterWelcomeResetsThePauseTo500) {
  serve([](std::shared_ptr<Ws> ws, int n) -> asio::awaitable<void> {
    if (n == 0) co_return;  // the stream ends before any challenge: a clean end
    co_await send(*ws, kChallenge);
    co_await recv(*ws);
    co_await send(*ws, kWelcome);
    co_await ws->async_close(websocket::close_code::normal, kTuple);
  });
  start(config());
  ASSERT_TRUE(run_until([&] { return clock_->pauses().size() == 1; }));
  clock_->advance(clock_->pauses().back());
  ASSERT_TRUE(run_until([&] { return clock_->pauses().size() == 2; }));
  EXPECT_EQ(clock_->pauses(), (std::vector<milliseconds>{500ms, 500ms}));
  EXPECT_EQ(statuses, (std::vector<bool>{false, true, false}));
}

TEST_F(RelayTransport, StopCancelsAHangingConnectAndTheChallengeWaitTimesOut) {
  serve([](auto, int) -> asio::awaitable<void> { co_return; }, /*handshake=*/false);
  start(config());
  ASSERT_TRUE(run_until([&] { return accepted == 1; }));
  settle();
  EXPECT_FALSE(finished);
  // The handshake never completes: 15 s of virtual time make it a failed attempt.
  clock_->advance(15s);
  ASSERT_TRUE(run_until([&] { return statuses.size() == 1; }));
  EXPECT_EQ(clock_->pauses(), std::vector<milliseconds>{500ms});
  clock_->advance(500ms);
  ASSERT_TRUE(run_until([&] { return accepted == 2; }));
  settle();
  // Stopping while it hangs ends the task at once, without any time passing.
  stop();
  ASSERT_TRUE(run_until([&] { return finished; }));
  EXPECT_EQ(statuses.size(), 1u);
}

TEST_F(RelayTransport, ASilentRelayBeforeTheChallengeIsLeftAfterFifteenSeconds) {
  serve([](std::shared_ptr<Ws> ws, int) -> asio::awaitable<void> {
    co_await recv(*ws);  // says nothing, waits for the client
  });
  start(config());
  ASSERT_TRUE(run_until([&] { return accepted == 1; }));
  settle();
  clock_->advance(15s);
  ASSERT_TRUE(run_until([&] { return statuses.size() == 1; }));
  EXPECT_EQ(clock_->pauses(), std::vector<milliseconds>{500ms}) << "then 1,000 ms after the failed attempt";
  clock_->advance(500ms);
  ASSERT_TRUE(run_until([&] { return accepted == 2; }));
  settle();
  clock_->advance(15s);
  ASSERT_TRUE(run_until([&] { return clock_->pauses().size() == 2; }));
  EXPECT_EQ(clock_->pauses()[1], 1000ms);
}

TEST(RelayUrl, Parses) {
  auto u = parse_relay_url("wss://relay.example:8443/ws?x=1");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->tls);
  EXPECT_EQ(u->host, "relay.example");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->target, "/ws?x=1");
  auto d = parse_relay_url("ws://h");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, "80");
  EXPECT_EQ(d->target, "/");
  for (const char* bad : {"http://h", "wss://", "wss://h:", "wss://h:x", "wss://u@h", " wss://h", "wss://h/a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_relay_url(bad));
  }
}

}  // namespace
}  // namespace tw::bridge
