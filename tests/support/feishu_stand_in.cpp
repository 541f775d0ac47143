#include "support/feishu_stand_in.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <climits>
#include <deque>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "features/bots/feishu_frame.h"
#include "support/fake_http.h"

namespace tw::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Ws = websocket::stream<tcp::socket>;
using namespace std::chrono_literals;

std::string feishu_stand_in_text(uint64_t n) { return "事件 " + std::to_string(n); }

// Everything below runs on the stand-in's one io thread; only the counters are read from
// the test's thread.
struct FeishuStandIn::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<FakeHttpServer> http;
  std::atomic<bool> dropping{false};
  bool abrupt = true;
  std::atomic<int> connections{0}, drops{0}, open{0}, acks{0};
  std::mt19937 rng{std::random_device{}()};
  uint64_t next_event = 0, next_seq = 1;
  std::thread thread;
  // A conversation: the texts still to send and the replies, shared with the test's thread
  // and the HTTP server's.
  bool conversation = false;
  mutable std::mutex mu;
  std::deque<std::string> inbox;
  std::vector<std::string> replies;

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  std::string event_frame() {
    const uint64_t n = ++next_event;
    return message_frame(n, "oc_stress", feishu_stand_in_text(n));
  }

  std::string message_frame(uint64_t n, const std::string& chat, const std::string& text) {
    const std::string body =
        Json{{"header", {{"event_type", "im.message.receive_v1"}, {"event_id", "ev-" + std::to_string(n)}}},
             {"event",
              {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}},
               {"message", {{"chat_id", chat}, {"chat_type", "p2p"}, {"content", Json{{"text", text}}.dump()}}}}}}
            .dump();
    return bots::encode_feishu_frame(bots::FeishuFrame{next_seq++, 7, 1, {}, "", body});
  }

  std::string ping_frame() {
    bots::FeishuFrame f;
    f.seq_id = next_seq++;
    f.service = 7;
    f.headers = {{"type", "ping"}};
    return bots::encode_feishu_frame(f);
  }

  // Reads until the connection ends; the client's pings are answered through `pongs`.
  asio::awaitable<void> read_side(std::shared_ptr<Ws> ws, std::shared_ptr<std::deque<std::string>> pongs,
                                  std::shared_ptr<bool> reading) {
    while (true) {
      beast::flat_buffer buf;
      auto read = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(read)) break;
      auto f = bots::decode_feishu_frame(beast::buffers_to_string(buf.data()));
      if (!f) continue;
      if (bots::feishu_header(*f, "biz_rt")) ++acks;
      else if (bots::feishu_header(*f, "type") == "ping") pongs->push_back(bots::encode_feishu_frame(bots::feishu_pong_frame(*f)));
    }
    *reading = false;
    --open;
  }

  asio::awaitable<bool> write(Ws& ws, const std::string& bytes) {
    auto written = co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !std::get<0>(written);
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto ws = std::make_shared<Ws>(std::move(sock));
    auto accepted = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(accepted)) co_return;
    ws->binary(true);
    ++connections;
    ++open;
    auto pongs = std::make_shared<std::deque<std::string>>();
    auto reading = std::make_shared<bool>(true);
    asio::co_spawn(io, read_side(ws, pongs, reading), asio::detached);
    const int drop_after = dropping ? pick(abrupt ? 0 : 1, 40) : INT_MAX;
    int sent = 0;
    asio::steady_timer pause(io);
    while (*reading) {
      bool ok = true;
      while (ok && !pongs->empty()) {
        const std::string pong = std::move(pongs->front());
        pongs->pop_front();
        ok = co_await write(*ws, pong);
      }
      if (!ok) break;
      if (sent >= drop_after || (dropping && drop_after == INT_MAX)) {
        ++drops;
        beast::error_code ec;
        // A connection that goes away without a word is a read error the client backs
        // off from, seconds each time: one drop in eight, so a run of hundreds stays short.
        const int how = pick(abrupt ? 0 : 1, 7);
        if (how == 0) {  // the network goes away
          ws->next_layer().close(ec);
        } else if (how < 4) {  // the server stops sending, the client sees the end of the stream
          ws->next_layer().shutdown(tcp::socket::shutdown_send, ec);
        } else {
          co_await ws->async_close(websocket::close_code::going_away, asio::as_tuple(asio::use_awaitable));
        }
        break;
      }
      if (conversation) {
        std::optional<std::string> text;
        {
          std::lock_guard lock(mu);
          if (!inbox.empty()) {
            text = std::move(inbox.front());
            inbox.pop_front();
          }
        }
        if (text) {
          const std::string frame = message_frame(++next_event, "oc_chat", *text);
          ok = co_await write(*ws, frame);
        }
        if (!ok) break;
        pause.expires_after(50ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // A burst of events, now and then one of the platform's own pings among them.
      // Without abrupt drops the program under test answers every event in the chat, so
      // fewer events and more pings keep its reply traffic small.
      const int burst = dropping ? pick(1, abrupt ? 6 : 2) : 1;
      for (int i = 0; ok && i < burst; ++i) {
        // Built outside the co_await: GCC 12 mishandles temporaries of a braced frame there.
        const std::string frame = pick(0, abrupt ? 9 : 1) == 0 ? ping_frame() : event_frame();
        ok = co_await write(*ws, frame);
        ++sent;
      }
      if (!ok) break;
      pause.expires_after(dropping ? std::chrono::milliseconds(pick(0, 3)) : 200ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The reader ends once the socket is gone; keep the stream until then.
    while (*reading) {
      beast::error_code ec;
      ws->next_layer().close(ec);
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto accepted = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(accepted)) co_return;
      asio::co_spawn(io, serve(std::move(std::get<1>(accepted))), asio::detached);
    }
  }
};

FeishuStandIn::FeishuStandIn(Conversation) : FeishuStandIn(1, false, true) {}

FeishuStandIn::FeishuStandIn(int ping_interval, bool abrupt_drops) : FeishuStandIn(ping_interval, abrupt_drops, false) {}

FeishuStandIn::FeishuStandIn(int ping_interval, bool abrupt_drops, bool conversation) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.abrupt = abrupt_drops;
  s.conversation = conversation;
  s.acceptor.open(tcp::v4());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  s.acceptor.listen();
  const std::string endpoint =
      Json{{"code", 0},
           {"data",
            {{"URL", "ws://127.0.0.1:" + std::to_string(s.acceptor.local_endpoint().port()) + "/ws?service_id=7"},
             {"ClientConfig", {{"PingInterval", ping_interval}}}}}}
          .dump();
  s.http = std::make_unique<FakeHttpServer>([endpoint, state = state_.get()](const HttpExchange& ex) -> HttpReply {
    if (ex.target == "/callback/ws/endpoint") return {200, endpoint};
    if (ex.target.rfind("/open-apis/im/v1/messages", 0) == 0) {
      const Json sent = Json::parse(ex.body, nullptr, false);
      const Json content = sent.is_object() && sent.value("content", Json()).is_string()
                               ? Json::parse(sent["content"].get<std::string>(), nullptr, false)
                               : Json();
      std::lock_guard lock(state->mu);
      state->replies.push_back(content.is_object() ? content.value("text", "") : ex.body);
      return {200, R"({"code":0,"data":{}})"};
    }
    if (ex.target.rfind("/open-apis/auth", 0) == 0) return {200, R"({"code":0,"tenant_access_token":"t","expire":7200})"};
    if (ex.target.rfind("/open-apis/bot", 0) == 0) return {200, R"({"code":0,"bot":{"open_id":"ou_bot"}})"};
    return {200, R"({"code":0,"data":{}})"};
  });
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

FeishuStandIn::~FeishuStandIn() {
  asio::post(state_->io, [s = state_.get()] {
    beast::error_code ec;
    s->acceptor.close(ec);
  });
  state_->io.stop();
  state_->thread.join();
}

std::string FeishuStandIn::open_url() const { return state_->http->url(); }
void FeishuStandIn::set_dropping(bool on) { state_->dropping = on; }
int FeishuStandIn::connections() const { return state_->connections; }
int FeishuStandIn::drops() const { return state_->drops; }
int FeishuStandIn::open() const { return state_->open; }
int FeishuStandIn::acks() const { return state_->acks; }
void FeishuStandIn::say(const std::string& text) {
  std::lock_guard lock(state_->mu);
  state_->inbox.push_back(text);
}
std::vector<std::string> FeishuStandIn::replies() const {
  std::lock_guard lock(state_->mu);
  return state_->replies;
}
size_t FeishuStandIn::endpoint_requests() const {
  size_t n = 0;
  for (const auto& r : state_->http->requests()) n += r.target == "/callback/ws/endpoint";
  return n;
}

}  // namespace tw::testkit
