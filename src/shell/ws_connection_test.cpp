// The loopback server's WebSocket as the page meets it, on real sockets: every message in
// one frame, Nagle off on accepted sockets, the close/ping/fragment rules, and a page that
// stops reading dropped without holding up the others.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "shell/shell.h"
#include "shell/ws_connection.h"
#include "support/raw_ws.h"

namespace tw::shell {
namespace {

using testkit::RawWsClient;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// A JSON array of `n` task-like records, about 1.3 KB each.
std::string records(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += R"({"id":)" + std::to_string(i) + R"(,"title":")" + std::string(1200, 'x') + R"(","status":"idle"})";
  }
  return out + "]";
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : work_(io_.get_executor()) {
    server_ = std::make_unique<Server>(io_, [this](dispatch::CommandCall call, const std::shared_ptr<dispatch::CallLane>&) {
      if (call.name == "list_tasks") {
        call.reply(true, dispatch::Reply::json_text(records(call.args->value("count", 10))));
      } else if (call.name == "pieces") {
        // Off the connection's own strand, as the dispatcher runs bodies.
        boost::asio::post(bodies_, [this, call = std::move(call)]() mutable { answer_in_pieces(call); });
      } else {
        call.reply(false, "command " + call.name + " not found");
      }
    });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServerTest() override {
    server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Answers with the pieces args.pieces names (text each), emitting an event after each
  // one as a driver would while a long answer is written; args.fail makes the body fail
  // after its pieces instead of finishing. With args.wait the body emits nothing and, at
  // its third piece (the first has left by then), waits for the page to have the first
  // frame, as a body still writing rows would be.
  void answer_in_pieces(dispatch::CommandCall& call) {
    auto stream = call.open_stream ? call.open_stream() : nullptr;
    if (!stream) return call.reply(false, "no stream");
    const bool wait = call.args->value("wait", false);
    std::string rest = "[";
    int n = 0;
    for (const auto& piece : call.args->at("pieces")) {
      if (n) stream->part(std::exchange(rest, ","));
      rest += piece.dump();
      if (!wait) {
        server_->emit_text("event/9", std::to_string(n++));
      } else if (++n == 3) {
        std::unique_lock lock(mu_);
        first_seen_by_body_ = seen_.wait_for(lock, 10s, [&] { return first_seen_; });
      }
    }
    rest += "]";
    if (call.args->value("fail", false)) return call.reply(false, "disk I/O error");
    call.reply(true, stream->finish(std::move(rest)));
  }

  std::mutex mu_;
  std::condition_variable seen_;
  bool first_seen_ = false;
  bool first_seen_by_body_ = false;

  std::unique_ptr<RawWsClient> client() {
    return std::make_unique<RawWsClient>(server_->port(), "/ipc?token=" + server_->token());
  }

  boost::asio::io_context io_;
  boost::asio::strand<boost::asio::io_context::executor_type> bodies_ = boost::asio::make_strand(io_);
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
};

// The server's end of our connection: the socket of this process whose local port is the
// server's and whose peer is the client's own address.
int accepted_socket_of(int client_fd, uint16_t server_port) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &len);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t l1 = sizeof local, l2 = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0) continue;
    if (ntohs(local.sin_port) == server_port && peer.sin_port == mine.sin_port) return fd;
  }
  return -1;
}

TEST_F(ServerTest, TwelveKilobyteAnswerIsOneFrameOnANoDelaySocket) {
  auto ws = client();
  ws->send_text(R"({"id":7,"cmd":"list_tasks","args":{"count":10}})");
  auto frame = ws->next_frame();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->fin);
  EXPECT_EQ(frame->opcode, 1);
  const std::string expected = R"({"id":7,"ok":)" + records(10) + "}";
  ASSERT_GT(expected.size(), 12000u);
  EXPECT_EQ(frame->payload, expected);  // the whole answer, byte for byte, in this one frame

  int accepted = accepted_socket_of(ws->fd(), server_->port());
  ASSERT_GE(accepted, 0);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
}

TEST_F(ServerTest, EventsLeaveInEmissionOrderWithTheirPayloadUntouched) {
  auto ws = client();
  ws->send_text(R"({"id":1,"cmd":"list_tasks","args":{"count":0}})");  // connected once answered
  ASSERT_TRUE(ws->next_frame());
  for (int i = 0; i < 500; ++i) server_->emit_text("event/3", R"({"z":)" + std::to_string(i) + R"(,"a":null})");
  server_->emit("task/status", Json{{"taskId", 3}, {"status", "idle"}});
  for (int i = 0; i < 500; ++i) {
    auto f = ws->next_frame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->payload, R"({"event":"event/3","payload":{"z":)" + std::to_string(i) + R"(,"a":null}})");
  }
  auto last = ws->next_frame();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload, R"({"event":"task/status","payload":{"status":"idle","taskId":3}})");
}

TEST_F(ServerTest, FramingRulesOfThePage) {
  struct Case {
    const char* name;
    std::function<void(RawWsClient&)> send;
    uint8_t opcode;        // of the frame the server answers with
    std::string payload;   // its exact payload
  };
  const std::string call = R"({"id":1,"cmd":"no_such_cmd"})";
  const std::string answer = R"({"id":1,"err":"command no_such_cmd not found"})";
  std::vector<Case> cases = {
      {"ping is answered with a pong of the same bytes", [](RawWsClient& c) { c.send_frame(9, "hi"); }, 10, "hi"},
      {"a message in three fragments is one call",
       [&](RawWsClient& c) {
         c.send_frame(1, call.substr(0, 5), false);
         c.send_frame(9, "between");  // control frames may come between fragments
         c.send_frame(0, call.substr(5, 5), false);
         c.send_frame(0, call.substr(10), true);
       },
       10, "between"},
      {"close is echoed with its code", [](RawWsClient& c) { c.send_frame(8, std::string("\x03\xe8", 2)); }, 8,
       std::string("\x03\xe8", 2)},
      {"an unmasked frame is a protocol error", [&](RawWsClient& c) { c.send_frame(1, call, true, false); }, 8,
       std::string("\x03\xea", 2)},
      {"a continuation without a start is a protocol error", [&](RawWsClient& c) { c.send_frame(0, call); }, 8,
       std::string("\x03\xea", 2)},
      {"text that is not UTF-8 is refused", [](RawWsClient& c) { c.send_frame(1, "{\"a\":\"\xff\"}"); }, 8,
       std::string("\x03\xef", 2)},
      // Refused from its header alone: 64 MiB + 1, masked, no payload sent.
      {"a message over the limit is refused",
       [](RawWsClient& c) { c.send_raw(std::string("\x82\xff\x00\x00\x00\x00\x04\x00\x00\x01" "abcd", 14)); }, 8,
       std::string("\x03\xf1", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = client();
    c.send(*ws);
    auto f = ws->next_frame(30s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, c.opcode);
    EXPECT_EQ(f->payload, c.payload);
    if (c.opcode == 8) {
      EXPECT_TRUE(ws->closed_by_server(5s));
    } else if (std::string(c.name).find("fragments") != std::string::npos) {
      auto reply = ws->next_frame();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->payload, answer);
    }
  }
}

TEST_F(ServerTest, PageThatStopsReadingIsDroppedOthersGetEverything) {
  server_->set_send_backlog_limit(4u << 20);
  auto stalled = client();
  stalled->set_receive_buffer(4096);
  auto reader = client();
  for (auto* c : {stalled.get(), reader.get()}) {
    c->send_text(R"({"id":1,"cmd":"list_tasks","args":{"count":0}})");
    ASSERT_TRUE(c->next_frame());
  }
  // 40 MB of events, far more than the kernel buffers of the stalled page can take. The
  // emitter keeps at most 16 events ahead of the page that reads, so only the stalled
  // page's backlog can grow past the limit.
  const std::string payload = "\"" + std::string(64 << 10, 'e') + "\"";
  constexpr int kEvents = 640;
  std::atomic<int> received{0};
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i) {
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (i - received.load() > 16 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      server_->emit_text("event/1", payload);
    }
  });
  while (received < kEvents) {
    auto f = reader->next_frame(30s);
    if (!f) break;
    ++received;
  }
  emitter.join();
  EXPECT_EQ(received, kEvents);
  EXPECT_TRUE(stalled->closed_by_server(30s));
  // The server goes on serving.
  reader->send_text(R"({"id":2,"cmd":"list_tasks","args":{"count":1}})");
  auto f = reader->next_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, R"({"id":2,"ok":)" + records(1) + "}");
}

TEST_F(ServerTest, AnswerInPiecesIsOneMessageAndEventsWaitBehindIt) {
  auto ws = client();
  const std::string big(1u << 20, 'a');
  ws->send_text(R"({"id":4,"cmd":"pieces","args":{"pieces":[")" + big + R"(",")" + big + R"(","tail"]}})");
  // Each piece leaves when the next one is written: the first frame opens the message, the
  // last one carries the final piece and the closing brace. The body emits an event after
  // each piece it writes: those emitted before the first frame left go ahead of it, the one
  // emitted while the message was open waits behind its last frame.
  struct Want {
    bool fin;
    uint8_t opcode;
    std::string payload;
  };
  const std::vector<Want> want = {
      {true, 1, R"({"event":"event/9","payload":0})"},
      {true, 1, R"({"event":"event/9","payload":1})"},
      {false, 1, R"({"id":4,"ok":[")" + big + '"'},
      {false, 0, R"(,")" + big + '"'},
      {true, 0, R"(,"tail"]})"},
      {true, 1, R"({"event":"event/9","payload":2})"},
  };
  std::string message;
  for (size_t i = 0; i < want.size(); ++i) {
    const Want& w = want[i];
    auto f = ws->next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->fin, w.fin);
    EXPECT_EQ(f->opcode, w.opcode);
    EXPECT_EQ(f->payload.size(), w.payload.size());
    EXPECT_TRUE(f->payload == w.payload) << f->payload.substr(0, 40);
    if (i >= 2 && i <= 4) message += f->payload;
  }
  EXPECT_EQ(Json::parse(message)["ok"].size(), 3u);

  // A short answer offered the stream is still one frame.
  ws->send_text(R"({"id":5,"cmd":"pieces","args":{"pieces":["x"]}})");
  auto f = ws->next_text_starting(R"({"id":5)");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->fin);
  EXPECT_EQ(f->payload, R"({"id":5,"ok":["x"]})");
}

TEST_F(ServerTest, FirstPiecesLeaveWhileTheBodyIsStillWriting) {
  auto ws = client();
  const std::string big(1u << 20, 'c');
  ws->send_text(R"({"id":8,"cmd":"pieces","args":{"wait":true,"pieces":[")" + big + R"(",")" + big + R"(",")" + big +
                R"("]}})");
  auto first = ws->next_text_starting(R"({"id":8)");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->fin);
  {
    std::lock_guard lock(mu_);
    first_seen_ = true;
  }
  seen_.notify_all();
  for (int frames = 1;; ++frames) {
    auto f = ws->next_frame(30s);
    ASSERT_TRUE(f);
    if (f->opcode == 0 && f->fin) break;
    ASSERT_LT(frames, 10);
  }
  std::lock_guard lock(mu_);
  EXPECT_TRUE(first_seen_by_body_) << "the first piece waited for the body to return";
}

TEST_F(ServerTest, AnswerThatFailsAfterItsFirstPieceEndsTheConnection) {
  auto ws = client();
  const std::string big(1u << 20, 'b');
  ws->send_text(R"({"id":6,"cmd":"pieces","args":{"fail":true,"pieces":[")" + big + R"(",")" + big + R"(",")" +
                big + R"("]}})");
  auto first = ws->next_text_starting(R"({"id":6)");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->fin);
  // The rest of the rows never come: the page could only take what came for the answer.
  auto close = ws->next_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(close->payload, std::string("\x03\xf3", 2));  // 1011, internal error
  EXPECT_TRUE(ws->closed_by_server(5s));

  // Failing before any piece has left is an ordinary failed call.
  auto again = client();
  again->send_text(R"({"id":7,"cmd":"pieces","args":{"fail":true,"pieces":["x"]}})");
  auto f = again->next_text_starting(R"({"id":7)");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, R"({"id":7,"err":"disk I/O error"})");
}

TEST(WsFrameHeader, LengthEncodings) {
  struct Case {
    uint64_t size;
    std::string header;
  };
  std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {12u << 20, std::string("\x81\x7f\x00\x00\x00\x00\x00\xc0\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(ws_frame_header(1, c.size), c.header);
  }
}

}  // namespace
}  // namespace tw::shell
