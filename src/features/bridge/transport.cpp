#include "features/bridge/transport.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <random>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/sockets.h"

namespace tw::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// ---- FrameQueue ----------------------------------------------------------------------

bool FrameQueue::push(Frame f) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    frames_.push_back(std::move(f));
    waker = waker_;
  }
  if (waker) waker();
  return true;
}

void FrameQueue::close() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    frames_.clear();
    waker = waker_;
  }
  if (waker) waker();
}

bool FrameQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<Frame> FrameQueue::pop() {
  std::lock_guard lock(mu_);
  if (closed_ || frames_.empty()) return std::nullopt;
  Frame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

void FrameQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

// ---- Clock ------------------------------------------------------------------------------

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class SystemTimer : public TransportTimer {
 public:
  explicit SystemTimer(asio::any_io_executor ex) : timer_(ex) {}
  asio::awaitable<bool> wait_for(milliseconds d) override {
    cancelled_ = false;
    timer_.expires_after(d);
    auto [ec] = co_await timer_.async_wait(kTuple);
    co_return !ec && !cancelled_;
  }
  void cancel() override {
    cancelled_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool cancelled_ = false;
};

class SystemClock : public TransportClock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::unique_ptr<TransportTimer> make_timer(asio::any_io_executor ex) override {
    return std::make_unique<SystemTimer>(ex);
  }
};

}  // namespace

std::shared_ptr<TransportClock> system_transport_clock() { return std::make_shared<SystemClock>(); }

// ---- URL ----------------------------------------------------------------------------------

std::optional<RelayUrl> parse_relay_url(std::string_view url) {
  RelayUrl u;
  if (url.rfind("wss://", 0) == 0) {
    u.tls = true;
    url.remove_prefix(6);
  } else if (url.rfind("ws://", 0) == 0) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  size_t slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    u.port = std::string(authority.substr(colon + 1));
    if (u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos || u.port.size() > 5) {
      return std::nullopt;
    }
  } else {
    u.host = std::string(authority);
    u.port = u.tls ? "443" : "80";
  }
  if (u.host.empty()) return std::nullopt;
  for (char ch : u.target) {
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return std::nullopt;
  }
  return u;
}

// ---- The task ------------------------------------------------------------------------------

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// What the whole task shares with the queue's waker.
struct LoopState {
  TransportConfig cfg;
  asio::any_io_executor ex;
  // What a wake-up does in the current phase; runs on the task's strand.
  std::function<void()> on_wake;

  bool stopping() const { return cfg.stop->load() || cfg.queue->closed(); }
};

// A phase-bound watchdog: closes the socket when the phase takes too long.
struct Watchdog {
  std::unique_ptr<TransportTimer> timer;
  bool fired = false;
};

template <class Ws>
void close_socket(Ws& ws) {
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().close(ec);
}

template <class Ws>
std::shared_ptr<Watchdog> arm_watchdog(LoopState& st, std::shared_ptr<Ws> ws, milliseconds limit) {
  auto wd = std::make_shared<Watchdog>();
  wd->timer = st.cfg.clock->make_timer(st.ex);
  asio::co_spawn(
      st.ex,
      [wd, ws, limit]() -> asio::awaitable<void> {
        if (co_await wd->timer->wait_for(limit)) {
          wd->fired = true;
          close_socket(*ws);
        }
      },
      asio::detached);
  return wd;
}

template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (...) {
    // A callback's failure must not end the transport; the bridge logs its own faults.
  }
}

// The main loop's shared state with its reader and ticker.
struct Live {
  explicit Live(asio::any_io_executor ex) : signal(ex) {}
  std::deque<std::pair<bool, std::string>> incoming;  // (is text, bytes)
  bool reader_done = false;
  bool reader_error = false;
  bool tick = true;  // the first ping goes out as the loop starts
  bool ended = false;
  std::chrono::system_clock::time_point last_received;
  asio::steady_timer signal;
  std::shared_ptr<TransportTimer> ticker;
};

template <class Ws>
asio::awaitable<bool> write_text(Ws& ws, const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
  co_return !ec;
}

bool is_clean_end(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == beast::http::error::end_of_stream || ec == asio::error::eof;
}

// One connection after the websocket is open. Answers true for a clean end.
template <class Ws>
asio::awaitable<bool> run_open_connection(std::shared_ptr<LoopState> st, std::shared_ptr<Ws> ws) {
  TransportConfig& cfg = st->cfg;
  auto clock = cfg.clock;
  ws->read_message_max(std::size_t{64} << 20);

  // Wait for the challenge; anything else before it is skipped.
  Challenge challenge;
  {
    auto wd = arm_watchdog(*st, ws, cfg.challenge_timeout);
    st->on_wake = [st, ws] {
      if (st->stopping()) close_socket(*ws);
    };
    beast::flat_buffer buf;
    bool got = false;
    while (!got) {
      auto [ec, n] = co_await ws->async_read(buf, kTuple);
      if (ec) {
        wd->timer->cancel();
        if (wd->fired || st->stopping()) co_return false;
        co_return is_clean_end(ec);
      }
      if (ws->got_text()) {
        auto f = read_frame(beast::buffers_to_string(buf.data()));
        if (f && std::holds_alternative<Challenge>(*f)) {
          challenge = std::get<Challenge>(std::move(*f));
          got = true;
        }
      }
      buf.consume(buf.size());
    }
    wd->timer->cancel();
  }

  // The hello, then the resends, without waiting for the welcome.
  {
    protocol::SigningKey key = protocol::signing_key_from_seed(cfg.signing_seed.span());
    Hello hello;
    hello.token = cfg.token;
    hello.device_id = protocol::encode_key_b64url(key.public_key);
    hello.sign_pub.assign(key.public_key.begin(), key.public_key.end());
    quietly([&] { hello.subscriptions = cfg.subscriptions(); });
    protocol::Bytes msg = protocol::hello_sign_message(challenge.nonce, hello.device_id, hello.subscriptions);
    auto sig = protocol::sign_hello(key, msg);
    hello.sig.assign(sig.begin(), sig.end());
    if (!co_await write_text(*ws, write_frame(hello))) co_return false;
  }
  std::vector<Frame> resend;
  quietly([&] { resend = cfg.resend(); });
  for (const auto& f : resend) {
    if (!co_await write_text(*ws, write_frame(f))) co_return false;
  }

  // The main loop: the relay's messages, the queue and the ping ticks.
  auto live = std::make_shared<Live>(st->ex);
  live->last_received = clock->now();
  live->ticker = clock->make_timer(st->ex);
  ws->control_callback([live, clock](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) live->last_received = clock->now();
  });
  asio::co_spawn(
      st->ex,
      [live, ws]() -> asio::awaitable<void> {
        beast::flat_buffer buf;
        for (;;) {
          auto [ec, n] = co_await ws->async_read(buf, kTuple);
          if (live->ended) co_return;
          if (ec) {
            live->reader_done = true;
            live->reader_error = !is_clean_end(ec);
            live->signal.cancel();
            co_return;
          }
          live->incoming.emplace_back(ws->got_text(), beast::buffers_to_string(buf.data()));
          buf.consume(buf.size());
          live->signal.cancel();
        }
      },
      asio::detached);
  asio::co_spawn(
      st->ex,
      [live]() -> asio::awaitable<void> {
        auto ticker = live->ticker;
        while (!live->ended) {
          if (!co_await ticker->wait_for(kPingPeriod) || live->ended) co_return;
          live->tick = true;
          live->signal.cancel();
        }
      },
      asio::detached);
  st->on_wake = [live] { live->signal.cancel(); };

  auto finish = [&](bool clean) {
    live->ended = true;
    live->ticker->cancel();
    st->on_wake = nullptr;
    ws->control_callback();
    close_socket(*ws);
    return clean;
  };

  std::minstd_rand rng(std::random_device{}());
  std::array<int, 3> order{0, 1, 2};
  for (;;) {
    if (st->stopping()) co_return finish(true);
    bool have_in = !live->incoming.empty() || live->reader_done;
    std::optional<Frame> out;
    bool queue_ready = false;
    {
      // Peek without taking: a frame stays queued unless this round sends it.
      queue_ready = cfg.queue->closed();
    }
    std::shuffle(order.begin(), order.end(), rng);
    bool handled = false;
    for (int source : order) {
      if (source == 0 && have_in) {
        handled = true;
        if (live->incoming.empty()) co_return finish(!live->reader_error);
        auto [is_text, data] = std::move(live->incoming.front());
        live->incoming.pop_front();
        live->last_received = clock->now();
        auto f = read_frame(data);
        if (!f) break;
        if (std::holds_alternative<Ping>(*f)) {
          if (!co_await write_text(*ws, write_frame(Pong{}))) co_return finish(false);
        } else if (!std::holds_alternative<Pong>(*f)) {
          if (std::holds_alternative<Welcome>(*f)) quietly([&] { cfg.on_status(true); });
          quietly([&] { cfg.on_frame(std::move(*f)); });
        }
        break;
      }
      if (source == 1) {
        if (queue_ready) co_return finish(true);
        out = cfg.queue->pop();
        if (!out) continue;
        handled = true;
        if (!co_await write_text(*ws, write_frame(*out))) co_return finish(false);
        break;
      }
      if (source == 2 && live->tick) {
        handled = true;
        live->tick = false;
        auto now = clock->now();
        if (now >= live->last_received) {
          auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - live->last_received).count();
          if (silent > kSilenceLimitSeconds) co_return finish(true);
        }
        if (!co_await write_text(*ws, write_frame(Ping{}))) co_return finish(false);
        break;
      }
    }
    if (handled) continue;
    live->signal.expires_at(asio::steady_timer::time_point::max());
    co_await live->signal.async_wait(kTuple);
  }
}

// Resolve, connect, (for TLS) the TLS handshake, then the websocket handshake: the whole
// opening bounded by the connect limit and cut short by a stop.
template <class Ws>
asio::awaitable<bool> open_and_run(std::shared_ptr<LoopState> st, std::shared_ptr<Ws> ws, RelayUrl u) {
  const std::string host_header = u.host + ":" + u.port;
  auto resolver = std::make_shared<tcp::resolver>(st->ex);
  auto wd = arm_watchdog(*st, ws, st->cfg.connect_timeout);
  st->on_wake = [st, ws, resolver] {
    if (st->stopping()) {
      resolver->cancel();
      close_socket(*ws);
    }
  };
  auto [rec, results] = co_await resolver->async_resolve(u.host, u.port, kTuple);
  beast::error_code ec = rec;
  if (!ec && !wd->fired && !st->stopping()) {
    auto [cec, ep] = co_await platform::connect_cloexec(beast::get_lowest_layer(*ws), results);
    ec = cec;
  }
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    if (!ec && !wd->fired && !st->stopping()) {
      auto [tec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
      ec = tec;
    }
  }
  if (!ec && !wd->fired && !st->stopping()) {
    auto [hec] = co_await ws->async_handshake(host_header, u.target, kTuple);
    ec = hec;
  }
  wd->timer->cancel();
  if (ec || wd->fired || st->stopping()) {
    close_socket(*ws);
    co_return st->stopping();
  }
  co_return co_await run_open_connection(st, ws);
}

asio::awaitable<bool> run_connection(std::shared_ptr<LoopState> st) {
  auto u = parse_relay_url(st->cfg.url);
  if (!u) co_return false;
  if (!u->tls) {
    auto ws = std::make_shared<PlainWs>(st->ex);
    co_return co_await open_and_run(st, ws, *u);
  }
  std::shared_ptr<asio::ssl::context> ctx = st->cfg.tls;
  if (!ctx) {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(asio::ssl::verify_peer);
  }
  auto ws = std::make_shared<TlsWs>(st->ex, *ctx);
  if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), u->host.c_str())) co_return false;
  ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(u->host));
  co_return co_await open_and_run(st, ws, *u);
}

}  // namespace

asio::awaitable<void> bridge_transport_loop(TransportConfig cfg) {
  auto st = std::make_shared<LoopState>();
  st->cfg = std::move(cfg);
  st->ex = co_await asio::this_coro::executor;
  if (!st->cfg.clock) st->cfg.clock = system_transport_clock();
  std::weak_ptr<LoopState> weak = st;
  auto ex = st->ex;
  st->cfg.queue->set_waker([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock(); s && s->on_wake) s->on_wake();
    });
  });
  struct ClearWaker {
    std::shared_ptr<FrameQueue> q;
    ~ClearWaker() { q->set_waker(nullptr); }
  } clear{st->cfg.queue};

  milliseconds backoff = kFirstBackoff;
  if (st->cfg.stop->load()) co_return;
  for (;;) {
    bool clean = false;
    try {
      clean = co_await run_connection(st);
    } catch (const std::exception&) {
      clean = false;  // the error of a failed connection is discarded
    }
    st->on_wake = nullptr;
    if (clean) backoff = kFirstBackoff;
    if (st->cfg.stop->load()) co_return;
    quietly([&] { st->cfg.on_status(false); });
    {
      std::shared_ptr<TransportTimer> pause = st->cfg.clock->make_timer(st->ex);
      st->on_wake = [st, pause] {
        if (st->stopping()) pause->cancel();
      };
      if (!st->stopping()) co_await pause->wait_for(backoff);
      st->on_wake = nullptr;
    }
    backoff = std::min(backoff * 2, kBackoffLimit);
    if (st->cfg.stop->load()) co_return;
  }
}

}  // namespace tw::bridge
