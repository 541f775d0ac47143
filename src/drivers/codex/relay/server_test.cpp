// The relay over real sockets: its routes and key check, and its answers for a loopback
// fake Chat Completions provider (tests/peers/fake_openai_chat.py) that streams, fails,
// cuts off and stalls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <sstream>

#include "base/http/http.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/relay/convert/convert.h"
#include "support/fake_model.h"
#include "support/testkit.h"

namespace tw::codex {
namespace {

namespace asio = boost::asio;
using testkit::TempDir;
using Json = nlohmann::json;

struct Reply {
  long status = 0;
  std::string body;
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fake_url.empty());
    st = testkit::open_state(dir.path());
    auto c = st->db->lock();
    provider_id = add_provider(*c, "Chat", fake_url + "/v1", {"m0", "m1"});
    dead_id = add_provider(*c, "Dead", "http://127.0.0.1:1/", {});
    empty_id = add_provider(*c, "NoUrl", "   ", {});
  }
  void TearDown() override {
    if (server) server->stop();
    server.reset();
    work.reset();
    for (auto& t : threads) t.join();
  }

  static std::string add_provider(store::Conn& c, const std::string& name, const std::string& url,
                                  std::vector<std::string> models) {
    store::ModelProvider p = store::create_model_provider(c, name);
    store::ModelProviderEdit e;
    e.id = p.id;
    e.name = name;
    e.openai_base_url = url;
    // A row needs some address; one with only an Anthropic URL has no Chat Completions one.
    if (url.find_first_not_of(' ') == std::string::npos)
      e.anthropic_base_url = "http://127.0.0.1:9";
    e.api_key = "sk-upstream";
    e.models = std::move(models);
    store::update_model_provider(c, e);
    return p.id;
  }

  void start(RelayOptions options = {}) {
    server = RelayServer::start(io, *st->db, kRelayPlaceholders, "relay-key", options,
                                [this] { ended = true; });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }

  Reply call(const std::string& method, const std::string& path, std::optional<std::string> body,
             std::optional<std::string> key = std::string("relay-key")) {
    http::Request r;
    r.method = method;
    r.url = url(path);
    r.body = std::move(body);
    r.total_timeout = std::chrono::seconds(30);
    if (key) r.headers.emplace_back("Authorization", "Bearer " + *key);
    http::Client client(io.get_executor());
    auto fut = asio::co_spawn(io, client.send(std::move(r)), asio::use_future);
    http::Response resp = fut.get();
    return Reply{resp.status, resp.body};
  }

  Reply post(const Json& body, const std::string& provider = "") {
    return call("POST", "/" + (provider.empty() ? provider_id : provider) + "/v1/responses",
                body.dump());
  }

  static Json codex_request(const std::string& text, bool stream) {
    return Json{
        {"model", "gpt-5.4"},
        {"stream", stream},
        {"input", Json::array({Json{{"type", "message"}, {"role", "user"}, {"content", text}}})},
        {"tools", Json::array({Json{{"type", "function"}, {"name", "exec_command"}}})}};
  }

  TempDir dir{"tw-relay"};
  testkit::FakeModel fake{dir / "chat.log", "fake_openai_chat.py", {{"FAKE_CHAT_STRICT", "1"}}};
  std::string fake_url = fake.url();
  std::shared_ptr<state::AppState> st;
  std::string provider_id, dead_id, empty_id;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<RelayServer> server;
  std::atomic<bool> ended{false};
};

struct SseEvent {
  std::string type;
  Json data;
};

// The events of an answer, checking it ends with exactly one "data: [DONE]".
std::vector<SseEvent> parse_sse(const std::string& body) {
  std::vector<SseEvent> out;
  EXPECT_TRUE(body.ends_with("data: [DONE]\n\n"))
      << body.substr(body.size() > 300 ? body.size() - 300 : 0);
  EXPECT_EQ(body.find("data: [DONE]"), body.size() - 14);
  std::istringstream in(body);
  std::string line, type;
  while (std::getline(in, line)) {
    if (line.rfind("event: ", 0) == 0) type = line.substr(7);
    if (line.rfind("data: {", 0) == 0) out.push_back({type, Json::parse(line.substr(6))});
  }
  return out;
}

std::string joined_text(const std::vector<SseEvent>& events) {
  std::string s;
  for (const auto& e : events) {
    if (e.type == "response.output_text.delta") s += e.data["delta"].get<std::string>();
  }
  return s;
}

TEST_F(RelayTest, RouteTable) {
  start();
  {
    auto c = st->db->lock();
    store::save_codex_catalog(*c, std::vector<std::string>{"a"}, {},
                              R"({"models": [ {"slug":"a"} ]})");
  }
  struct Case {
    const char* name;
    std::string method, path;
    std::optional<std::string> body, key;
    long status;
    std::string body_start;
  };
  const std::string p = "/" + provider_id;
  const std::string key = "relay-key";
  const Case cases[] = {
      {"models: the stored catalog, for any provider id", "GET", "/nobody/v1/models", std::nullopt,
       key, 200, R"({"models": [ {"slug":"a"} ]})"},
      {"websocket attempt", "GET", p + "/v1/responses", std::nullopt, key, 426,
       "websocket 不支持，请用 HTTP POST"},
      {"other method", "PUT", p + "/v1/responses", std::string("{}"), key, 405, ""},
      {"models v2", "GET", p + "/v2/models", std::nullopt, key, 404, ""},
      {"unknown path", "GET", "/", std::nullopt, key, 404, ""},
      {"encoded slash", "POST", "/a%2Fb/v1/responses", std::string("{}"), key, 404, ""},
      {"dot segment", "POST", "/%2e%2e/v1/responses", std::string("{}"), key, 404, ""},
      {"no key", "POST", p + "/v1/responses", std::string("{}"), std::nullopt, 401,
       R"({"error":{"message":"中转密钥无效","type":"tarnwheel_relay_error"}})"},
      {"wrong key", "GET", p + "/v1/models", std::nullopt, std::string("relay-kez"), 401,
       R"({"error":)"},
      {"unknown provider, before the body", "POST", "/nobody/v1/responses", std::string("not json"),
       key, 404, R"({"error":{"message":"未找到供应商或其 OpenAI 接口地址为空: nobody",)"},
      {"provider without URL", "POST", "/" + empty_id + "/v1/responses", std::string("{}"), key,
       404, R"({"error":{"message":"未找到供应商或其 OpenAI 接口地址为空: )"},
      {"not JSON", "POST", p + "/v1/responses", std::string("{nope"), key, 400,
       R"({"error":{"message":"请求体非合法 JSON: )"},
      {"not a Responses request", "POST", p + "/v1/responses", std::string(R"({"input":"x"})"), key,
       400, R"({"error":{"message":"请求体不符合 Responses 结构: )"},
      {"body over 32 MiB", "POST", p + "/v1/responses", std::string((size_t{32} << 20) + 10, ' '),
       key, 413, R"({"error":)"},
      {"provider unreachable", "POST", "/" + dead_id + "/v1/responses",
       codex_request("hi", true).dump(), key, 502, R"({"error":{"message":"连接上游失败: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r;
    try {
      r = call(c.method, c.path, c.body, c.key);
    } catch (const http::TransportError& e) {
      // The relay answers an oversized body at its headers and closes; a client still
      // sending may see the closed socket before the answer.
      EXPECT_EQ(c.status, 413) << e.what();
      continue;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.substr(0, c.body_start.size()), c.body_start);
    if (c.body_start.empty()) { EXPECT_EQ(r.body, ""); }
    if (c.status == 401 || c.status == 400 || c.status == 502) {
      EXPECT_EQ(Json::parse(r.body)["error"]["type"], "tarnwheel_relay_error");
    }
  }
  {
    auto c = st->db->lock();
    store::save_codex_catalog(*c, std::vector<std::string>{}, {}, "");
  }
  Reply r = call("GET", "/x/v1/models", std::nullopt);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Json::parse(r.body)["error"]["message"],
            "模型目录未同步,请在 Codex OAuth 详情页点击「更新模型ID列表」");
  server->stop();
  EXPECT_TRUE(testkit::eventually([&] { return ended.load(); }));
}

TEST_F(RelayTest, StreamedAnswers) {
  start();
  struct Case {
    const char* prompt;
    std::string text;
    bool error_event;
  };
  const Case cases[] = {
      {"hello", "Hello from the fake model.", false},
      {"SPLIT_UTF8", "héllo 世界 ✓", false},
      {"NO_DONE", "no end marker", false},
      {"BAD_UTF8", "bad \xEF\xBF\xBD byte", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    Reply r = post(codex_request(c.prompt, true));
    ASSERT_EQ(r.status, 200) << r.body;
    auto events = parse_sse(r.body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().type, "response.created");
    EXPECT_EQ(events.back().type, "response.completed");
    EXPECT_EQ(joined_text(events), c.text);
    EXPECT_EQ(events.back().data["response"]["model"], "gpt-5.4");
  }
  // Placeholder gpt-5.4 is slot 1 of the catalog: the provider's m1 goes upstream.
  auto log = testkit::read_jsonl(dir / "chat.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front()["model"], "m1");
  EXPECT_EQ(log.front()["auth"], "Bearer sk-upstream");
  // Usage of the last chunk reaches the completed response.
  Reply r = post(codex_request("hello", true));
  EXPECT_EQ(parse_sse(r.body).back().data["response"]["usage"],
            Json::parse(
                R"({"input_tokens":16,"input_tokens_details":{"cached_tokens":4},"output_tokens":6,
              "output_tokens_details":{"reasoning_tokens":4},"total_tokens":26})"));
}

// A Codex that reads at its own pace: a raw connection with a small receive buffer, so the
// relay's writes fill up while the provider runs ahead.
class SlowReader {
 public:
  SlowReader(uint16_t port, const std::string& path, const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot connect";
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer relay-key\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    for (size_t at = 0; at < req.size();) {
      ssize_t n = ::send(fd_, req.data() + at, req.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += size_t(n);
    }
  }
  ~SlowReader() { leave(); }
  void leave() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until at least `n` bytes came; false on a timeout or the end.
  bool read_at_least(size_t n, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (raw_.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) return false;
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return false;
      raw_.append(buf, size_t(got));
    }
    return true;
  }

  // Reads until `text` came; false on a timeout or the end.
  bool read_until(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (raw_.find(text) == std::string::npos) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left.count() <= 0 || !read_at_least(raw_.size() + 1, left)) return false;
    }
    return true;
  }

  // The body of the chunked answer, read up to its last chunk. However much the relay sends
  // at once, no chunk is longer than 16 KiB: the real Codex reads long chunks slowly.
  std::string answer() {
    size_t at;
    while ((at = raw_.find("\r\n\r\n")) == std::string::npos) {
      if (!read_at_least(raw_.size() + 1)) return "no head: " + raw_;
    }
    EXPECT_NE(raw_.substr(0, at).find("Transfer-Encoding: chunked"), std::string::npos) << raw_.substr(0, at);
    at += 4;
    std::string body;
    for (;;) {
      size_t eol;
      while ((eol = raw_.find("\r\n", at)) == std::string::npos) {
        if (!read_at_least(raw_.size() + 1)) return body;
      }
      const size_t size = std::stoul(raw_.substr(at, eol - at), nullptr, 16);
      if (!read_at_least(eol + 2 + size + 2)) return body;
      if (size == 0) return body;
      EXPECT_LE(size, size_t{16} << 10);
      body.append(raw_, eol + 2, size);
      EXPECT_EQ(raw_.substr(eol + 2 + size, 2), "\r\n");
      at = eol + 2 + size + 2;
    }
  }

 private:
  int fd_ = -1;
  std::string raw_;
};

TEST_F(RelayTest, ACodexSlowerThanTheProviderGetsItAllAndOneThatLeavesEndsTheExchange) {
  RelayOptions options;
  options.silence_timeout = std::chrono::seconds(2);
  start(options);
  const std::string path = "/" + provider_id + "/v1/responses";
  {
    // Long enough (80 KB of text) that its closing events are made only after the events
    // before them have left: they still leave as 16 KiB chunks, in order, when the socket
    // takes them a little at a time.
    SlowReader codex(server->port(), path, codex_request("CHUNKS 40000", true).dump());
    // The provider's whole answer arrives while Codex reads nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto events = parse_sse(codex.answer());
    ASSERT_FALSE(events.empty());
    size_t deltas = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].data["sequence_number"], i + 1) << events[i].type;
      deltas += events[i].type == "response.output_text.delta";
    }
    EXPECT_EQ(deltas, 40000u);
    std::string text;
    for (int i = 0; i < 40000; ++i) text += "w ";
    EXPECT_EQ(joined_text(events), text);
    EXPECT_EQ(events.back().type, "response.completed");
    EXPECT_EQ(events.back().data["response"]["output"].back()["content"][0]["text"], text);
  }
  {
    // A provider that never ends: only Codex leaving ends the exchange.
    SlowReader codex(server->port(), path, codex_request("ENDLESS", true).dump());
    ASSERT_TRUE(codex.read_at_least(64 * 1024));
    ASSERT_TRUE(server->answering());
    codex.leave();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server->answering() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(server->answering());
  }
  // And the relay goes on serving.
  Reply r = post(codex_request("hello", true));
  EXPECT_EQ(joined_text(parse_sse(r.body)), "Hello from the fake model.");
  // What the provider sent goes on at once, not when its answer ends (here: its silence).
  SlowReader codex(server->port(), path, codex_request("SILENT", true).dump());
  EXPECT_TRUE(codex.read_until("before the silence", std::chrono::seconds(1)));
}

TEST_F(RelayTest, BurstsAroundAPauseGoOnAtOnceAndInOrder) {
  // A burst larger than Codex takes at once, then the provider's silence: what the relay has
  // read reaches Codex during the silence, not with the provider's next bytes, and what
  // comes after it follows in order.
  start();
  const std::string path = "/" + provider_id + "/v1/responses";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    SlowReader codex(server->port(), path, codex_request("PAUSED_BURSTS", true).dump());
    // The provider pauses for two seconds after the first burst.
    EXPECT_TRUE(codex.read_until("end of the burst", std::chrono::milliseconds(1500)));
    auto events = parse_sse(codex.answer());
    ASSERT_FALSE(events.empty());
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].data["sequence_number"], i + 1) << i;
    std::string burst;
    for (int i = 0; i < 3000; ++i) burst += "w ";
    EXPECT_EQ(joined_text(events), "a " + burst + "end of the burst after the pause " + burst);
    EXPECT_EQ(events.back().type, "response.completed");
  }
}

TEST_F(RelayTest, LongAnswersInARowEachCarryOnlyTheirOwnText) {
  // Long answers leave their buffers to the answers after them: each must still read as if
  // it were the first.
  start();
  for (const char* prompt : {"CHUNKS 40000", "hello", "CHUNKS 30000", "CHUNKS 40000", "SPLIT_UTF8"}) {
    SCOPED_TRACE(prompt);
    Reply r = post(codex_request(prompt, true));
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    auto events = parse_sse(r.body);
    ASSERT_FALSE(events.empty());
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].data["sequence_number"], i + 1) << i;
    std::string text;
    if (std::string_view(prompt).starts_with("CHUNKS ")) {
      for (int i = 0, n = std::stoi(prompt + 7); i < n; ++i) text += "w ";
    } else {
      text = std::string_view(prompt) == "hello" ? "Hello from the fake model." : "héllo 世界 ✓";
    }
    EXPECT_EQ(joined_text(events), text);
    ASSERT_EQ(events.back().type, "response.completed");
    const Json& output = events.back().data["response"]["output"];
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.back()["content"][0]["text"], text);
    // The closing events each repeat the whole text, however the deltas before them left.
    int closing = 0;
    for (const auto& e : events) {
      Json repeated;
      if (e.type == "response.output_text.done") repeated = e.data["text"];
      if (e.type == "response.content_part.done") repeated = e.data["part"]["text"];
      if (e.type == "response.output_item.done" && e.data["item"]["type"] == "message")
        repeated = e.data["item"]["content"][0]["text"];
      if (repeated.is_null()) continue;
      ++closing;
      EXPECT_EQ(repeated, text) << e.type;
    }
    EXPECT_EQ(closing, 3);
  }
}

TEST_F(RelayTest, UpstreamErrorsPassThrough) {
  start();
  struct Case {
    const char* prompt;
    bool stream;
    long status;
    std::string body_start;
  };
  const Case cases[] = {
      {"UNAUTH", true, 401, R"({"error":{"message":"bad key","type":"auth"}})"},
      {"UNAUTH", false, 401, R"({"error":{"message":"bad key","type":"auth"}})"},
      {"HTML500", true, 500, "<html><body>upstream broke</body></html>"},
      {"FAIL", false, 500, R"({"error":{"message":"fake upstream failure")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prompt) + (c.stream ? " stream" : " whole"));
    Reply r = post(codex_request(c.prompt, c.stream));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.substr(0, c.body_start.size()), c.body_start);
  }
}

TEST_F(RelayTest, WholeAnswerWithAToolCall) {
  start();
  Reply r = post(codex_request("RUN_SHELL", false));
  ASSERT_EQ(r.status, 200) << r.body;
  Json resp = Json::parse(r.body);
  EXPECT_EQ(resp["object"], "response");
  EXPECT_EQ(resp["model"], "gpt-5.4");
  ASSERT_EQ(resp["output"].size(), 2u);
  EXPECT_EQ(resp["output"][1]["type"], "function_call");
  EXPECT_EQ(resp["output"][1]["name"], "exec_command");
  EXPECT_EQ(Json::parse(resp["output"][1]["arguments"].get<std::string>())["cmd"], "echo tw-oc-ok");

  // The next request, from another Codex connection, goes over the provider connection the
  // first one left open (the provider keeps whole answers' connections alive).
  ASSERT_EQ(post(codex_request("hello", false)).status, 200);
  auto log = testkit::read_jsonl(dir / "chat.log");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["peer"], log[1]["peer"]);
}

// A stream the provider did not finish never reaches Codex as a completed response: it
// ends with the error event and a failed response, final (Codex shows it and ends the
// turn) when asking again cannot help, and a provider that never answers at all gets an
// answer Codex does not retry either.
TEST_F(RelayTest, UnfinishedStreamsEndAsFailures) {
  RelayOptions options;
  options.silence_timeout = std::chrono::seconds(2);
  options.max_upstream_line = 250;  // the last chunk, with usage, is longer
  start(options);
  const std::string silence = "上游 2 秒没有发送数据，已放弃本次请求";
  struct Case {
    const char* prompt;
    std::string text;     // what reached Codex before the failure
    std::string message;  // the failure's message
    bool final;
  };
  const Case cases[] = {
      {"SILENT", "before the silence", silence, true},
      {"CHUNKS 3", "w w w ", "上游流读取失败: 数据行超过 250 字节", true},
      {"CUT", "Half an ans", "上游流中断: 回答没有结束", false},
      {"GARBAGE", "", "上游响应不是事件流: <html><body>a login page</body></html>", true},
      {"JUNK_LINES", "", "上游流中没有可读的数据块", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto t0 = std::chrono::steady_clock::now();
    Reply r = post(codex_request(c.prompt, true));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    ASSERT_EQ(r.status, 200);
    auto events = parse_sse(r.body);
    ASSERT_GE(events.size(), 2u) << r.body;
    EXPECT_EQ(r.body.find("response.completed"), std::string::npos) << r.body;
    EXPECT_EQ(joined_text(events), c.text);
    const auto& failed = events.back();
    ASSERT_EQ(failed.type, "response.failed") << r.body;
    EXPECT_EQ(failed.data["response"]["status"], "failed");
    EXPECT_EQ(failed.data["response"]["error"]["message"], c.message);
    EXPECT_EQ(failed.data["response"]["error"]["code"], c.final ? Json("invalid_prompt") : Json(nullptr));
    size_t numbered = 0;
    for (const auto& e : events) numbered += e.type != "error";
    EXPECT_EQ(failed.data["sequence_number"], numbered);
    // The relay's error event comes just before.
    EXPECT_NE(r.body.find("event: error\ndata: {\"error\":{\"message\":" + Json(c.message).dump() + "},\"type\":\"error\"}"),
              std::string::npos)
        << r.body;
    EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
  }
  // Nothing at all, not even the status: an answer Codex takes as final, in about the limit.
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "MUTE stream" : "MUTE whole");
    auto t0 = std::chrono::steady_clock::now();
    Reply r = post(codex_request("MUTE", stream));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::parse(r.body)["error"]["message"], silence);
  }
}

TEST_F(RelayTest, RecordedCodexRequestsAreAcceptedByAStrictChatServer) {
  start();
  for (const char* name : {"codex_request_first_turn.json", "codex_request_shell_result.json",
                           "codex_request_patch_history.json"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(TW_SOURCE_DIR) + "/src/drivers/codex/relay/testdata/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    Reply r = call("POST", "/" + provider_id + "/v1/responses", ss.str());
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 400);
    if (r.status == 200) { EXPECT_EQ(parse_sse(r.body).back().type, "response.completed"); }
  }
  for (const auto& entry : testkit::read_jsonl(dir / "chat.log"))
    EXPECT_FALSE(entry.contains("shape_errors")) << entry;
}

// A catalog refresh takes the relay out of the slot, but a relay a live turn uses keeps
// listening: while it answers a request, and while a Codex process launched against its
// port is there; then it stops.
TEST_F(RelayTest, ARetiredRelayServesWhileATurnUsesIt) {
  testkit::NullSink sink;
  dispatch::App app(io, sink);
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  {
    auto c = st->db->lock();
    store::set_cli_path(*c, store::CliKind::kCodex, std::string(TW_SOURCE_DIR) + "/tests/fakes/codex/codex");
  }
  RelayOptions options;
  options.silence_timeout = std::chrono::seconds(3);
  auto at = [&](uint16_t port, const std::string& method, const std::string& path,
                std::optional<std::string> body) -> std::optional<Reply> {
    http::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    r.body = std::move(body);
    r.total_timeout = std::chrono::seconds(30);
    r.headers.emplace_back("Authorization", "Bearer " + codex_relay_key());
    http::Client client(io.get_executor());
    try {
      auto fut = asio::co_spawn(io, client.send(std::move(r)), asio::use_future);
      http::Response resp = fut.get();
      return Reply{resp.status, resp.body};
    } catch (const http::TransportError&) {
      return std::nullopt;  // nothing listens
    }
  };
  auto listening = [&](uint16_t port) { return at(port, "GET", "/x/v1/models", std::nullopt).has_value(); };
  const std::string responses = "/" + provider_id + "/v1/responses";

  // A streamed answer in flight.
  ensure_codex_relay(app, *st->db, options);
  const uint16_t first = codex_relay_status(app).port.value_or(0);
  ASSERT_NE(first, 0);
  auto slow = std::async(std::launch::async, [&] { return at(first, "POST", responses, codex_request("SILENT", true).dump()); });
  ASSERT_TRUE(testkit::eventually([&] { return testkit::read_file(dir / "chat.log").find("SILENT") != std::string::npos; }));
  stop_codex_relay(app, std::chrono::milliseconds(100));
  EXPECT_FALSE(codex_relay_status(app).port);
  // The turn's next request still reaches it, and the next launch gets a new relay.
  EXPECT_TRUE(listening(first));
  ensure_codex_relay(app, *st->db, options);
  const uint16_t second = codex_relay_status(app).port.value_or(0);
  ASSERT_NE(second, 0);
  EXPECT_NE(second, first);
  auto answer = slow.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(testkit::eventually([&] { return !listening(first); }, std::chrono::seconds(10)));

  // A Codex process launched against the relay, between two requests of its turn.
  CodexDriverServices services;
  services.app = &app;
  services.store = *st->db;
  auto driver = CodexDriver::create(std::move(services));
  app.manage(driver);
  auto proc = std::make_unique<CodexProcess>();
  proc->launch_key.base_url = "http://127.0.0.1:" + std::to_string(second) + "/" + provider_id + "/v1";
  driver->procs().add(7, std::move(proc));
  stop_codex_relay(app, std::chrono::milliseconds(100));
  EXPECT_FALSE(codex_relay_status(app).port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(listening(second));
  driver->procs().take(7);
  EXPECT_TRUE(testkit::eventually([&] { return !listening(second); }, std::chrono::seconds(10)));

  // A relay nothing uses stops at once.
  ensure_codex_relay(app, *st->db, options);
  const uint16_t third = codex_relay_status(app).port.value_or(0);
  ASSERT_NE(third, 0);
  stop_codex_relay(app);
  EXPECT_TRUE(testkit::eventually([&] { return !listening(third); }, std::chrono::seconds(2)));
}

// The slot: started once for every caller, emptied by stop, started anew afterwards;
// not started when no Codex can be found.
TEST(RelaySlot, EnsureStopAndRestart) {
  TempDir dir{"tw-relay-slot"};
  testkit::NullSink sink;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  {
    dispatch::App app(io, sink);
    auto st = testkit::open_state(dir.path());
    testkit::ScopedEnv path("PATH", dir.path().string());
    {
      auto c = st->db->lock();
      store::set_cli_path(*c, store::CliKind::kCodex, (dir / "missing-codex").string());
    }
    ensure_codex_relay(app, *st->db);
    EXPECT_FALSE(codex_relay_status(app).port);
    {
      auto c = st->db->lock();
      store::set_cli_path(*c, store::CliKind::kCodex,
                          std::string(TW_SOURCE_DIR) + "/tests/fakes/codex/codex");
    }
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { ensure_codex_relay(app, *st->db); });
    for (auto& t : callers) t.join();
    auto first = codex_relay_status(app);
    ASSERT_TRUE(first.port);
    EXPECT_EQ(first.catalog, kRelayPlaceholders);
    ensure_codex_relay(app, *st->db);
    EXPECT_EQ(codex_relay_status(app).port, first.port);
    stop_codex_relay(app);
    EXPECT_FALSE(codex_relay_status(app).port);
    {
      auto c = st->db->lock();
      store::save_codex_catalog(*c, std::vector<std::string>{"a", "b"}, {}, "{}");
    }
    ensure_codex_relay(app, *st->db);
    auto second = codex_relay_status(app);
    ASSERT_TRUE(second.port);
    EXPECT_EQ(second.catalog, (std::vector<std::string>{"a", "b"}));
    stop_codex_relay(app);
  }
  work.reset();
  for (auto& t : threads) t.join();
}

TEST(RelayUrls, ChatCompletionsUrl) {
  struct Case {
    const char* base;
    const char* url;
  };
  const Case cases[] = {
      {"https://h/api/", "https://h/api/v1/chat/completions"},
      {"https://h", "https://h/v1/chat/completions"},
      {"https://h/api/v3", "https://h/api/v3/chat/completions"},
      {"https://h/openai/v1beta/", "https://h/openai/v1beta/chat/completions"},
      {"https://h/v2alpha//", "https://h/v2alpha/chat/completions"},
      {"https://h/v1-api", "https://h/v1-api/v1/chat/completions"},
      {"https://h/V1", "https://h/V1/v1/chat/completions"},
      {"https://h/v", "https://h/v/v1/chat/completions"},
      {"v1", "v1/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_completions_url(c.base), c.url) << c.base;
}

TEST(RelayErrors, Shapes) {
  EXPECT_EQ(relay_error_body("x"), R"({"error":{"message":"x","type":"tarnwheel_relay_error"}})");
  EXPECT_EQ(relay_sse_error_event("y"),
            "event: error\ndata: {\"error\":{\"message\":\"y\"},\"type\":\"error\"}\n\n");
  EXPECT_EQ(relay_placeholder_catalog({}), kRelayPlaceholders);
  EXPECT_EQ(relay_placeholder_catalog({"a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(codex_relay_key().size(), 68u);
  EXPECT_EQ(codex_relay_key(), codex_relay_key());
}

}  // namespace
}  // namespace tw::codex
