#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>

#include "features/bots/feishu_connection.h"
#include "features/bots/feishu_frame.h"
#include "platform/process.h"
#include "support/capture_stderr.h"
#include "support/fake_http.h"
#include "support/feishu_stand_in.h"
#include "support/testkit.h"

extern char** environ;

namespace tw::bots {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::FakeHttpServer;
using testkit::HttpExchange;
using testkit::HttpReply;

TEST(FeishuConnection, EndpointServiceIdAndBackOff) {
  const WsEndpoint e = feishu_ws_endpoint_response(
      Json::parse(R"({"code":0,"data":{"URL":"wss://x/ws?service_id=9","ClientConfig":{"PingInterval":30,"ReconnectCount":3}}})"));
  EXPECT_EQ(e.url, "wss://x/ws?service_id=9");
  EXPECT_EQ(e.ping_interval, 30u);
  EXPECT_EQ(feishu_ws_endpoint_response(Json::parse(R"({"code":0,"data":{"URL":"u"}})")).ping_interval, 120u);
  EXPECT_EQ(feishu_ws_endpoint_response(Json::parse(R"({"code":0,"data":{"URL":"u","ClientConfig":{"PingInterval":0}}})"))
                .ping_interval,
            0u);
  struct Bad {
    const char* answer;
    const char* error;
  };
  const Bad bad[] = {
      {R"({"code":1000040343,"data":{"URL":"u"}})", "io error: 飞书 ws endpoint 暂时失败 code=1000040343"},
      {R"({"data":{"URL":"u"}})", "io error: 飞书 ws endpoint 暂时失败 code=-1"},
      {R"({"code":0})", "io error: ws endpoint 缺 data"},
      {R"({"code":0,"data":{"URL":5}})", "io error: ws endpoint 缺 URL"},
  };
  for (const Bad& b : bad) {
    try {
      feishu_ws_endpoint_response(Json::parse(b.answer));
      ADD_FAILURE() << b.answer;
    } catch (const AppError& err) {
      EXPECT_EQ(std::string(err.what()), b.error);
    }
  }
  const std::pair<const char*, int32_t> ids[] = {
      {"wss://h/ws?device_id=1&service_id=123", 123}, {"wss://h/ws?service_id=-5", -5}, {"wss://h/ws?service_id=+7", 7},
      {"wss://h/ws?service_id=2147483648", 0},        {"wss://h/ws", 0},                 {"not a url?service_id=3", 0},
      {"wss://h/ws?service_id=", 0},
  };
  for (auto [url, id] : ids) EXPECT_EQ(ws_service_id(url), id) << url;
  std::vector<int64_t> delays;
  for (uint32_t a : {1u, 2u, 3u, 4u, 5u, 6u, 40u}) delays.push_back(feishu_backoff_delay(a).count());
  EXPECT_EQ(delays, (std::vector<int64_t>{2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

// A scripted websocket server on loopback: each accepted connection runs the next script.
class FakeWs {
 public:
  using Script = std::function<void(websocket::stream<tcp::socket>&)>;
  explicit FakeWs(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (size_t i = 0;; ++i) {
        tcp::socket sock(io_);
        beast::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec || stop_) return;
        try {
          websocket::stream<tcp::socket> ws(std::move(sock));
          ws.accept();
          ws.binary(true);
          if (i < scripts_.size()) scripts_[i](ws);
          ++done_;
          // Keep a finished script's socket open until the client goes.
          for (beast::flat_buffer b;; b.clear()) {
            ws.read(b, ec);
            if (ec) break;
          }
        } catch (const std::exception&) {
          ++done_;
        }
      }
    });
  }
  ~FakeWs() {
    stop_ = true;
    beast::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();  // then the close, which would race with a running accept
    acceptor_.close(ec);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int done() const { return done_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::vector<Script> scripts_;
  std::atomic<bool> stop_{false};
  std::atomic<int> done_{0};
  std::thread thread_;
};

std::string event(const std::string& id, const std::string& text) {
  return Json{{"header", {{"event_type", "im.message.receive_v1"}, {"event_id", id}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}},
                {"message", {{"chat_id", "oc_1"}, {"chat_type", "p2p"}, {"content", Json{{"text", text}}.dump()}}}}}}
      .dump();
}

// Reads binary frames until one of `type` ("ping", "pong") or an acknowledgement ("ack").
FeishuFrame read_until(websocket::stream<tcp::socket>& ws, const std::string& what) {
  while (true) {
    beast::flat_buffer b;
    ws.read(b);
    auto f = decode_feishu_frame(beast::buffers_to_string(b.data()));
    if (!f) continue;
    const std::string type = feishu_header(*f, "type").value_or("");
    const bool ack = feishu_header(*f, "biz_rt").has_value();
    if ((what == "ack" && ack) || (what != "ack" && type == what && !ack)) return *f;
  }
}

void send_frame(websocket::stream<tcp::socket>& ws, const FeishuFrame& f) {
  ws.write(asio::buffer(encode_feishu_frame(f)));
}

class Run : public ::testing::Test {
 protected:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  // Several io threads, as in the program: the run must keep its connection on one strand.
  std::vector<std::thread> threads_ = [this] {
    std::vector<std::thread> t;
    for (int i = 0; i < 4; ++i) t.emplace_back([this] { io_.run(); });
    return t;
  }();
  std::unique_ptr<FakeHttpServer> open_;
  std::unique_ptr<FeishuApi> api_;
  ConnectionStates states_;
  testkit::RecordingSink events_;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::map<std::string, std::string> vars_;
  std::string open_url_;

  void TearDown() override {
    running_->store(false);
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  void platform(const std::string& open_url) {
    api_ = std::make_unique<FeishuApi>(io_.get_executor(), open_url, 5s);
    open_url_ = open_url;
  }
  void platform(uint16_t ws_port, int endpoint_status = 200, int ping_interval = 120,
                const std::string& ws_base = "ws://127.0.0.1") {
    const std::string endpoint =
        Json{{"code", 0},
             {"data", {{"URL", ws_base + ":" + std::to_string(ws_port) + "/ws?service_id=7"},
                       {"ClientConfig", {{"PingInterval", ping_interval}}}}}}
            .dump();
    open_ = std::make_unique<FakeHttpServer>([=](const HttpExchange& ex) -> HttpReply {
      if (ex.target == "/callback/ws/endpoint") return {endpoint_status, endpoint_status == 200 ? endpoint : "{}"};
      if (ex.target.rfind("/open-apis/auth", 0) == 0) return {200, R"({"code":0,"tenant_access_token":"t"})"};
      return {200, R"({"code":0,"bot":{"open_id":"ou_bot"}})"};
    });
    platform(open_->url());
  }
  std::future<bool> start() {
    FeishuConnectionEnv env;
    env.api = api_.get();
    env.open_url = open_url_;
    env.states = &states_;
    env.events = &events_;
    env.bot_id = "bot-f";
    env.env = [this](const char* name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    env.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
    auto sink = std::make_shared<const std::function<void(InboundChatMessage)>>([this](InboundChatMessage m) {
      std::lock_guard lock(mu_);
      got_.push_back(m.text);
    });
    return asio::co_spawn(io_, feishu_run_inbound(env, store::FeishuCredentials{"cli_1", "s"}, running_, sink),
                          asio::use_future);
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::string> reported() {
    std::vector<std::string> out;
    for (const auto& e : events_.snapshot()) {
      EXPECT_EQ(e.name, "bot/connection");
      EXPECT_EQ(e.payload["botId"], "bot-f");
      out.push_back(e.payload["state"]);
    }
    return out;
  }
};

TEST_F(Run, PingsFragmentsRepeatsAndAReconnectAfterData) {
  std::atomic<uint32_t> client_ping_service{0};
  FakeWs ws({
      [&](websocket::stream<tcp::socket>& s) {
        client_ping_service = static_cast<uint32_t>(read_until(s, "ping").service);
        send_frame(s, FeishuFrame{5, 7, 0, {{"type", "ping"}}, "", ""});
        EXPECT_EQ(read_until(s, "pong").seq_id, 5u);
        const std::string whole = event("ev-1", "分两段");
        send_frame(s, FeishuFrame{11, 7, 1, {{"message_id", "m"}, {"sum", "2"}, {"seq", "1"}}, "", whole.substr(20)});
        send_frame(s, FeishuFrame{12, 7, 1, {{"message_id", "m"}, {"sum", "2"}, {"seq", "0"}}, "", whole.substr(0, 20)});
        EXPECT_EQ(read_until(s, "ack").seq_id, 12u);
        send_frame(s, FeishuFrame{13, 7, 1, {}, "", whole});  // the same event again
        EXPECT_EQ(read_until(s, "ack").seq_id, 13u);
        s.close(websocket::close_code::normal);
      },
      [&](websocket::stream<tcp::socket>& s) { send_frame(s, FeishuFrame{21, 7, 1, {}, "", event("ev-2", "第二次连接")}); },
  });
  platform(ws.port());
  auto result = start();
  ASSERT_TRUE(testkit::eventually([&] { return got().size() == 2; }, 20s))
      << got().size() << " " << ws.done() << " " << ::testing::PrintToString(reported());
  EXPECT_EQ(got(), (std::vector<std::string>{"分两段", "第二次连接"}));
  EXPECT_EQ(client_ping_service, 7u);
  running_->store(false);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);  // seen at the next watchdog tick
  EXPECT_FALSE(result.get());
  EXPECT_EQ(reported(), (std::vector<std::string>{"reconnecting", "connected", "reconnecting", "connected", "disconnected"}));
  EXPECT_EQ(states_.snapshot(), (std::map<std::string, std::string>{{"bot-f", "disconnected"}}));
}

TEST_F(Run, RefusedCredentialsEndTheRun) {
  platform(1, 403);
  ::tw::testing::capture_stderr();
  auto result = start();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_NE(::tw::testing::captured_stderr().find("[feishu] ws 协商被拒(凭据致命): invalid input: "
                                                  "飞书 ws endpoint 鉴权拒绝 HTTP 403 Forbidden"),
            std::string::npos);
  EXPECT_EQ(reported(), (std::vector<std::string>{"reconnecting", "disconnected"}));
}

TEST_F(Run, SilenceIsGivenUpAndRetried) {
  FakeWs ws({[](websocket::stream<tcp::socket>&) {}, [](websocket::stream<tcp::socket>&) {}});
  platform(ws.port(), 200, 0);  // a watchdog limit of 0 s
  ::tw::testing::capture_stderr();
  auto result = start();
  ASSERT_TRUE(testkit::eventually([&] { return ws.done() >= 2; }, 20s));
  running_->store(false);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_NE(::tw::testing::captured_stderr().find("[feishu] 看门狗判死(久未收到服务端帧),重连"),
            std::string::npos);
}

// The platform floods the connection and reads none of its acknowledgements: the
// connection's writes stall, the queue between the socket's reader and the connection's
// loop fills up, and then the platform resets the connection. The run must notice and
// connect again, not wait on that reader for good.
TEST_F(Run, AConnectionResetWhileItsQueueIsFullIsDialledAgain) {
  FakeWs ws({
      [&](websocket::stream<tcp::socket>& s) {
        // Sends until the client stops reading too, with both sides' buffers full.
        s.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
        s.next_layer().non_blocking(true);
        beast::error_code ec;
        for (uint64_t i = 0; !ec && i < 200000; ++i) {
          const std::string frame = encode_feishu_frame(
              FeishuFrame{100 + i, 7, 1, {}, "", event("flood-" + std::to_string(i), "洪水")});
          s.write(asio::buffer(frame), ec);
        }
        std::this_thread::sleep_for(500ms);
        s.next_layer().set_option(asio::socket_base::linger(true, 0));
        s.next_layer().close();
      },
      [&](websocket::stream<tcp::socket>& s) {
        send_frame(s, FeishuFrame{9, 7, 1, {}, "", event("ev-after", "之后")});
      },
  });
  platform(ws.port());
  auto result = start();
  ASSERT_TRUE(testkit::eventually([&] { return !got().empty() && got().back() == "之后"; }, 30s))
      << got().size() << " events taken, " << ws.done() << " connections done";
  running_->store(false);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

// Bursts of events, pings both ways, and the platform dropping the connection at random
// moments, hundreds of times over four io threads: the run survives every drop and is
// connected and receiving again once the drops stop.
TEST_F(Run, SurvivesHundredsOfDropsMidFrame) {
  testkit::FeishuStandIn feishu;
  platform(feishu.open_url());
  feishu.set_dropping(true);
  auto result = start();
  // Alone the drops take seconds; beside a full parallel test run a clean checkout's first
  // run has needed more than two minutes. The whole test stays inside its five-minute limit.
  ASSERT_TRUE(testkit::eventually([&] { return feishu.drops() >= 200; }, 200s)) << feishu.drops();
  feishu.set_dropping(false);
  // The connection the stand-in took last may have been told not to drop already: being
  // connected again is the point, not a connection counted after this line.
  ASSERT_TRUE(testkit::eventually([&] { return feishu.open() == 1; }, 30s));
  const size_t before = got().size();
  ASSERT_TRUE(testkit::eventually([&] { return got().size() >= before + 3; }, 30s));
  EXPECT_TRUE(
      testkit::eventually([&] { return states_.snapshot().at("bot-f") == "connected"; }, 10s));
  EXPECT_GT(feishu.acks(), 200);
  running_->store(false);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(testkit::eventually([&] { return feishu.open() == 0; }, 5s));
}

// tinyproxy on loopback allowing CONNECT to one port.
struct TinyProxy {
  pid_t pid = -1;
  uint16_t port = 0;
  TinyProxy(const std::filesystem::path& dir, uint16_t allowed) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    port = ntohs(a.sin_port);
    const std::string conf = (dir / "tp.conf").string();
    testkit::write_file(conf, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nConnectPort " +
                                  std::to_string(allowed) + "\n");
    const std::string log = (dir / "tp.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawnp(&pid, "tinyproxy", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    testkit::eventually([&] {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in t{};
      t.sin_family = AF_INET;
      t.sin_port = htons(port);
      t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0;
      ::close(c);
      return ok;
    }, 10s);
  }
  ~TinyProxy() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(Run, ThroughTheProxyTunnel) {
  testkit::TempDir dir("tw-feishu-proxy");
  FakeWs ws({[](websocket::stream<tcp::socket>& s) { send_frame(s, FeishuFrame{1, 7, 1, {}, "", event("ev-p", "经代理")}); }});
  TinyProxy proxy(dir.path(), ws.port());
  platform(ws.port());
  vars_["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(proxy.port);
  auto result = start();
  ASSERT_TRUE(testkit::eventually([&] { return got().size() == 1; }, 20s));
  EXPECT_EQ(got(), std::vector<std::string>{"经代理"});
  running_->store(false);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_NE(testkit::read_file(dir / "tp.log").find("CONNECT"), std::string::npos);
}

// A CONNECT proxy with a scripted answer: the head goes out in the given pieces, 100 ms
// apart; after a 200 it relays bytes both ways to 127.0.0.1:`relay_to`. Any other answer
// leaves the connection open, as a proxy waiting for credentials does.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<std::string> pieces, uint16_t relay_to = 0)
      : pieces_(std::move(pieces)), relay_to_(relay_to) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    accepting_ = std::thread([this] {
      while (true) {
        auto client = std::make_shared<tcp::socket>(io_);
        beast::error_code ec;
        acceptor_.accept(*client, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        sockets_.push_back(client);
        ++connections_;
        handlers_.emplace_back([this, client] { serve(client); });
      }
    });
  }
  ~ScriptedProxy() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    beast::error_code ec;
    acceptor_.close(ec);
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mu_);
      for (auto& sock : sockets_) ::shutdown(sock->native_handle(), SHUT_RDWR);
      handlers.swap(handlers_);
    }
    for (auto& t : handlers) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  std::string first_request() {
    std::lock_guard lock(mu_);
    return first_request_;
  }

 private:
  void serve(std::shared_ptr<tcp::socket> client) {
    beast::error_code ec;
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && asio::read(*client, asio::buffer(&c, 1), ec) == 1) head += c;
    {
      std::lock_guard lock(mu_);
      if (first_request_.empty()) first_request_ = head;
    }
    for (size_t i = 0; i < pieces_.size() && !ec; ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      asio::write(*client, asio::buffer(pieces_[i]), ec);
    }
    if (ec || relay_to_ == 0) {
      while (asio::read(*client, asio::buffer(&c, 1), ec) == 1) {
      }
      return;
    }
    auto server = std::make_shared<tcp::socket>(io_);
    server->connect({asio::ip::make_address("127.0.0.1"), relay_to_}, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      sockets_.push_back(server);
    }
    std::thread back([client, server] { pump(*server, *client); });
    pump(*client, *server);
    back.join();
  }
  static void pump(tcp::socket& from, tcp::socket& to) {
    char buf[4096];
    beast::error_code ec;
    while (true) {
      const size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec || !asio::write(to, asio::buffer(buf, n), ec) || ec) break;
    }
    to.shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::vector<std::string> pieces_;
  uint16_t relay_to_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> handlers_;
  int connections_ = 0;
  std::string first_request_;
  std::thread accepting_;
};

// A refusal (here 407) fails the dial as soon as its head is read, though the proxy keeps the
// connection open, and the run dials again; no time-out is waited out or reported.
TEST_F(Run, ProxyRefusalFailsTheDialAtOnce) {
  ScriptedProxy proxy({"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                       "Content-Length: 0\r\n\r\n"});
  platform(1);
  vars_["HTTPS_PROXY"] = proxy.url();
  ::tw::testing::capture_stderr();
  auto result = start();
  const bool redialled = testkit::eventually([&] { return proxy.connections() >= 3; }, 10s);
  running_->store(false);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const std::string log = ::tw::testing::captured_stderr();
  EXPECT_TRUE(redialled) << log;
  EXPECT_FALSE(result.get());
  EXPECT_NE(log.find("[feishu] ws 连接失败,重连: io error: 代理 CONNECT 失败: HTTP/1.1 407 Proxy Authentication Required\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("超时"), std::string::npos) << log;
  EXPECT_EQ(proxy.first_request(), "CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  for (const auto& state : reported()) EXPECT_NE(state, "connected");
}

// A status line split across writes, and a head that comes in three pieces, still open the
// tunnel; the websocket then runs through it.
TEST_F(Run, ProxyAnswerInPiecesOpensTheTunnel) {
  FakeWs ws({[](websocket::stream<tcp::socket>& s) { send_frame(s, FeishuFrame{1, 7, 1, {}, "", event("ev-s", "分段应答")}); }});
  ScriptedProxy proxy({"HTTP/1.", "1 200 Connection established\r\nVia: scripted\r\n", "\r\n"}, ws.port());
  platform(ws.port());
  vars_["HTTPS_PROXY"] = proxy.url();
  auto result = start();
  ASSERT_TRUE(testkit::eventually([&] { return got().size() == 1; }, 20s));
  EXPECT_EQ(got(), std::vector<std::string>{"分段应答"});
  EXPECT_EQ(proxy.connections(), 1);
  running_->store(false);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
}

// A test CA and a server certificate it signed for "localhost", made by the openssl tool.
struct TestCa {
  std::filesystem::path ca, cert, key;
  explicit TestCa(const std::filesystem::path& dir) : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    const std::string d = dir.string();
    testkit::write_file(dir / "server.ext", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca.key",
         "-out", ca.string(), "-days", "2", "-subj", "/CN=TarnWheel Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
         d + "/server.csr", "-subj", "/CN=localhost"});
    run({"x509", "-req", "-in", d + "/server.csr", "-CA", ca.string(), "-CAkey", d + "/ca.key", "-CAcreateserial", "-out",
         cert.string(), "-days", "2", "-extfile", d + "/server.ext"});
  }
  static void run(std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.program = "openssl";
    o.args = std::move(args);
    o.die_with_parent = false;
    auto r = platform::run_to_completion(std::move(o), 30s);
    ASSERT_TRUE(r.status.success()) << r.err;
  }
};

// A websocket server over TLS on loopback: every connection that completes its handshakes
// gets one event frame; handshakes that fail are counted.
class FakeWss {
 public:
  FakeWss(const TestCa& ca, std::string text) : text_(std::move(text)) {
    tls_.use_certificate_chain_file(ca.cert.string());
    tls_.use_private_key_file(ca.key.string(), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      while (true) {
        tcp::socket sock(io_);
        beast::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec) return;
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), tls_);
        ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
        if (!ec) ws.accept(ec);
        if (ec) {
          ++refused_;
          continue;
        }
        ws.binary(true);
        ws.write(asio::buffer(encode_feishu_frame(FeishuFrame{1, 7, 1, {}, "", event("ev-tls-" + std::to_string(++served_), text_)})), ec);
        for (beast::flat_buffer b; !ec; b.clear()) ws.read(b, ec);
      }
    });
  }
  ~FakeWss() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    beast::error_code ec;
    acceptor_.close(ec);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int refused() const { return refused_; }

 private:
  std::string text_;
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::atomic<int> refused_{0}, served_{0};
  std::thread thread_;
};

// The system's roots are where the dial looks; OpenSSL lets SSL_CERT_FILE name them, so the
// test CA stands in for them while a test runs.
class TrustedRoots {
 public:
  explicit TrustedRoots(const std::filesystem::path& file) {
    if (const char* v = std::getenv("SSL_CERT_FILE")) before_ = v;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustedRoots() {
    if (before_) ::setenv("SSL_CERT_FILE", before_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }

 private:
  std::optional<std::string> before_;
};

TEST_F(Run, WssWithACertificateForTheHost) {
  testkit::TempDir dir("tw-feishu-tls");
  TestCa ca(dir.path());
  TrustedRoots roots(ca.ca);
  FakeWss wss(ca, "经 TLS");
  platform(wss.port(), 200, 120, "wss://localhost");
  auto result = start();
  ASSERT_TRUE(testkit::eventually([&] { return got().size() == 1; }, 20s)) << wss.refused();
  EXPECT_EQ(got(), std::vector<std::string>{"经 TLS"});
  running_->store(false);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wss.refused(), 0);
}

// The same trusted certificate names localhost only: dialled as 127.0.0.1 it is refused, and
// the run never reports itself connected.
TEST_F(Run, WssRefusesACertificateForAnotherHost) {
  testkit::TempDir dir("tw-feishu-tls");
  TestCa ca(dir.path());
  TrustedRoots roots(ca.ca);
  FakeWss wss(ca, "不该收到");
  platform(wss.port(), 200, 120, "wss://127.0.0.1");
  ::tw::testing::capture_stderr();
  auto result = start();
  const bool refused = testkit::eventually([&] { return wss.refused() >= 2; }, 20s);
  running_->store(false);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const std::string log = ::tw::testing::captured_stderr();
  EXPECT_TRUE(refused) << log;
  EXPECT_TRUE(got().empty());
  EXPECT_NE(log.find("[feishu] ws 连接失败,重连: io error: ws 握手失败: certificate verify failed"), std::string::npos) << log;
  for (const auto& state : reported()) EXPECT_NE(state, "connected");
}

}  // namespace
}  // namespace tw::bots
