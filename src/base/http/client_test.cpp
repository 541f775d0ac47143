#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <thread>

#include "base/http/http.h"

namespace tw::http {
namespace {

// A loopback server that answers each connection with `respond(request text, fd)` on a
// thread of its own; it closes the connection afterwards.
class LoopbackServer {
 public:
  using Respond = std::function<void(const std::string& request, int fd)>;
  explicit LoopbackServer(Respond respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      workers_.emplace_back([this, c] {
        std::string req;
        char buf[4096];
        size_t need = std::string::npos;
        while (true) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, n);
          size_t end = req.find("\r\n\r\n");
          if (end != std::string::npos && need == std::string::npos) {
            size_t cl = req.find("Content-Length: ");
            need = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(req.substr(cl + 16)) : 0);
          }
          if (need != std::string::npos && req.size() >= need) break;
        }
        {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        respond_(req, c);
        ::close(c);
      });
    }
  }
  Respond respond_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(n);
  }
}

std::string reply(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Runs `body` as a coroutine on a fresh io_context with two threads (as the program runs
// its loop) and rethrows what it throws.
template <class F>
void run_async(F body) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) { error = e; });
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  if (error) std::rethrow_exception(error);
}

TEST(HttpClient, SendCollectsBodyStatusAndHeaders) {
  LoopbackServer server([](const std::string& req, int fd) {
    if (req.rfind("GET /missing", 0) == 0) return write_all(fd, reply("404 Not Found", "{}"));
    write_all(fd, reply("200 OK", "[1,2]"));
  });
  run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    Client client(io.get_executor());
    Request req1{.url = server.url("/a")};

    Response ok = co_await client.send(req1);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.status_text, "200 OK");
    EXPECT_EQ(ok.body, "[1,2]");
    Request req2{.url = server.url("/missing")};

    Response missing = co_await client.send(req2);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.status_text, "404 Not Found");
    Request post{.method = "POST", .url = server.url("/p"), .headers = {{"Content-Type", "application/json"}},
                 .body = std::string(R"({"x":"中"})"), .basic_auth = std::string("opencode:pw")};
    co_await client.send(post);
    Request bare{.method = "POST", .url = server.url("/abort")};
    co_await client.send(bare);
    Request del{.method = "DELETE", .url = server.url("/session/x")};
    co_await client.send(del);
  });
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_NE(reqs[2].find("POST /p HTTP/1.1"), std::string::npos);
  EXPECT_NE(reqs[2].find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(reqs[2].find("Authorization: Basic b3BlbmNvZGU6cHc="), std::string::npos);
  EXPECT_NE(reqs[2].find(R"({"x":"中"})"), std::string::npos);
  EXPECT_NE(reqs[3].find("POST /abort HTTP/1.1"), std::string::npos);
  EXPECT_NE(reqs[3].find("Content-Length: 0"), std::string::npos);
  EXPECT_NE(reqs[4].find("DELETE /session/x HTTP/1.1"), std::string::npos);
}

TEST(HttpClient, StreamsChunksAndStopsWhenTold) {
  LoopbackServer server([](const std::string&, int fd) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 50; ++i) {
      write_all(fd, "data: {\"n\":" + std::to_string(i) + "}\n\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::string> lines;
  run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    Client client(io.get_executor());
    SseLineReader reader;
    Request req3{.url = server.url("/event")};

    ChunkHandler on_chunk = [&](std::string_view chunk) {
      reader.feed(chunk, [&](std::string_view line) {
        if (!line.empty()) lines.emplace_back(line);
      });
      return lines.size() < 3;
    };
    Response r = co_await client.stream(req3, on_chunk);
    EXPECT_EQ(r.status, 200);
  });
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "data: {\"n\":0}");
  EXPECT_LT(lines.size(), 10u) << "the exchange ended when the handler said so";
}

// Each read's chunks are followed by one call that says they are all there: after every
// paced write, and once after a burst that arrives as several chunks.
TEST(HttpClient, AReadsChunksEndWithOneCall) {
  LoopbackServer server([](const std::string&, int fd) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
      write_all(fd, "data: {\"n\":" + std::to_string(i) + "}\n\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::string burst;
    while (burst.size() < 48 * 1024) burst += "data: {\"n\":\"burst\"}\n\n";
    write_all(fd, burst);
  });
  size_t chunks = 0, ends = 0, since_end = 0, empty_ends = 0, bytes = 0;
  run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    Client client(io.get_executor());
    Request req{.url = server.url("/event")};
    req.on_chunks_end = [&] {
      ++ends;
      empty_ends += since_end == 0;
      since_end = 0;
    };
    ChunkHandler on_chunk = [&](std::string_view chunk) {
      ++chunks;
      ++since_end;
      bytes += chunk.size();
      return true;
    };
    Response r = co_await client.stream(req, on_chunk);
    EXPECT_EQ(r.status, 200);
  });
  EXPECT_GT(bytes, size_t{48 * 1024});
  EXPECT_EQ(since_end, 0u) << "the last chunks were not followed by their call";
  EXPECT_EQ(empty_ends, 0u);
  EXPECT_GE(ends, 5u);
  EXPECT_LT(ends, chunks) << "the burst's chunks came with one call";
}

TEST(HttpClient, TransportFailures) {
  LoopbackServer stall([](const std::string&, int fd) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::seconds(3));
  });
  LoopbackServer cut([](const std::string&, int fd) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  });
  int closed_port = 0;
  {
    LoopbackServer gone([](const std::string&, int) {});
    closed_port = std::stoi(gone.url("").substr(17));
  }
  run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    Client client(io.get_executor());
    auto start = std::chrono::steady_clock::now();
    try {
      Request req4{.url = stall.url("/event"), .idle_timeout = std::chrono::seconds(1)};

      ChunkHandler none;
      co_await client.stream(req4, none);
      ADD_FAILURE() << "a silent stream must time out";
    } catch (const TransportError& e) {
      EXPECT_TRUE(e.timed_out());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    try {
      Request req5{.url = cut.url("/x")};

      co_await client.send(req5);
      ADD_FAILURE() << "a cut body must fail";
    } catch (const TransportError& e) {
      EXPECT_FALSE(e.timed_out());
    }
    try {
      Request req6{.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/doc"};

      co_await client.send(req6);
      ADD_FAILURE() << "a closed port must fail";
    } catch (const TransportError&) {
    }
    try {
      Request req7{.url = stall.url("/slow"), .total_timeout = std::chrono::milliseconds(300)};

      co_await client.send(req7);
      ADD_FAILURE() << "the total limit must hold";
    } catch (const TransportError& e) {
      EXPECT_TRUE(e.timed_out());
    }
  });
}

// The silence limit holds for a stream that sent for longer than the limit and then went
// silent (curl moves its wake-up after every read); what came before is all read.
TEST(HttpClient, AStreamThatGoesSilentAfterSendingIsCut) {
  std::atomic<bool> over{false};
  LoopbackServer trickle([&](const std::string&, int fd) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
    for (int i = 0; i < 15; ++i) {
      write_all(fd, "data: " + std::to_string(i) + "\n\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int i = 0; i < 300 && !over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    Client client(io.get_executor());
    std::string got;
    auto last = std::chrono::steady_clock::now();
    try {
      Request req{.url = trickle.url("/event"), .idle_timeout = std::chrono::seconds(1)};
      co_await client.stream(req, [&](std::string_view chunk) {
        got.append(chunk);
        last = std::chrono::steady_clock::now();
        return true;
      });
      ADD_FAILURE() << "a stream that goes silent must time out";
    } catch (const TransportError& e) {
      EXPECT_TRUE(e.timed_out()) << e.what();
    }
    over = true;
    const auto silent_for = std::chrono::steady_clock::now() - last;
    EXPECT_NE(got.find("data: 14\n\n"), std::string::npos) << got;
    // curl averages the speed over a few seconds' window before it gives up.
    EXPECT_GT(silent_for, std::chrono::milliseconds(900));
    EXPECT_LT(silent_for, std::chrono::seconds(10));
  });
}

TEST(HttpClient, LoopbackIgnoresTheEnvironmentProxy) {
  LoopbackServer server([](const std::string&, int fd) { write_all(fd, reply("200 OK", "direct")); });
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    Client client(io.get_executor());
    Request req8{.url = server.url("/x")};

    Response r = co_await client.send(req8);
    EXPECT_EQ(r.body, "direct");
  });
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
}

TEST(HttpClient, AnExplicitProxyCarriesTheExchange) {
  LoopbackServer target([](const std::string&, int fd) { write_all(fd, reply("200 OK", "direct")); });
  LoopbackServer proxy([](const std::string&, int fd) { write_all(fd, reply("200 OK", "proxied")); });
  ::setenv("no_proxy", "*", 1);  // the chosen proxy wins over the environment's exemptions
  run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    Client client(io.get_executor());
    // Without a scheme the address is taken as http.
    std::string bare = proxy.url("").substr(std::string("http://").size());
    Request via{.url = target.url("/usage"), .proxy = bare};
    EXPECT_EQ((co_await client.send(via)).body, "proxied");
    Request both{.url = target.url("/usage"), .direct = true, .proxy = proxy.url("")};
    EXPECT_EQ((co_await client.send(both)).body, "direct");
  });
  ::unsetenv("no_proxy");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A proxy is asked for the absolute URL.
  EXPECT_TRUE(seen[0].starts_with("GET " + target.url("/usage") + " HTTP/1.1")) << seen[0];
  EXPECT_EQ(target.requests().size(), 1u);
}

TEST(HttpUrls, LoopbackAndEncoding) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:4096/doc", true}, {"http://localhost/x", true},    {"http://[::1]:80/", true},
      {"http://127.9.9.9", true},          {"http://u:p@127.0.0.1:1/", true}, {"http://example.com/", false},
      {"http://127.0.0.1.evil.com/", false}, {"no scheme", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_loopback_url(c.url), c.loopback);
  }
  EXPECT_EQ(encode_path_segment("ses_a/b?c%d..e f"), "ses_a%2Fb%3Fc%25d..e%20f");
  EXPECT_EQ(encode_path_segment(".."), "..");
  EXPECT_EQ(encode_query_value("/w/my dir&x=1"), "%2Fw%2Fmy+dir%26x%3D1");
}

}  // namespace
}  // namespace tw::http
