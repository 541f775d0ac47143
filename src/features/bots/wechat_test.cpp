#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "features/bots/wechat.h"
#include "platform/secrets.h"
#include "support/async_run.h"
#include "support/capture_stderr.h"
#include "support/fake_http.h"

namespace tw::bots {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using testkit::FakeHttpServer;
using testkit::HttpExchange;
using testkit::HttpReply;

WechatOutcome post(const std::string& base, const std::string& path, std::optional<std::string> token, Json body,
                   std::chrono::milliseconds timeout = 5s) {
  return testkit::run_async([&](asio::io_context& io) -> asio::awaitable<WechatOutcome> {
    http::Client client(io.get_executor());
    co_return co_await wechat_post(client, base, path, token, body, timeout);
  });
}

std::string error_text(const WechatOutcome& o) { return o.error ? o.error->what() : "(no error)"; }

TEST(WechatPost, HeadersBodyAndUrl) {
  FakeHttpServer fake([](const HttpExchange&) { return HttpReply{200, R"({"ret":0})"}; });
  WechatOutcome o = post(fake.url() + "/", "ilink/bot/getupdates", std::string("tok"),
                         Json{{"get_updates_buf", "c"}, {"base_info", {{"channel_version", "0.9"}, {"x", 1}}}});
  ASSERT_EQ(o.kind, WechatOutcome::Kind::kValue);
  EXPECT_EQ(o.value, Json::parse(R"({"ret":0})"));
  post(fake.url(), "ilink/bot/sendmessage", std::nullopt, Json::array({1}));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "//ilink/bot/getupdates");  // the base URL's slash is kept
  EXPECT_EQ(reqs[0].body, R"({"base_info":{"channel_version":"1.0.2"},"get_updates_buf":"c"})");
  std::vector<std::string> ours;
  for (const auto& [k, v] : reqs[0].headers) {
    if (k == "Content-Type" || k == "AuthorizationType" || k == "X-WECHAT-UIN" || k == "Authorization") ours.push_back(k);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type", "AuthorizationType", "X-WECHAT-UIN", "Authorization"}));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].target, "/ilink/bot/sendmessage");
  EXPECT_EQ(reqs[1].body, "[1]");  // not an object: no base_info
  EXPECT_EQ(reqs[1].header("Authorization"), "");
  EXPECT_NE(reqs[0].header("X-WECHAT-UIN"), reqs[1].header("X-WECHAT-UIN"));
}

TEST(WechatPost, UinIsBase64OfAnUnsigned32BitNumber) {
  const std::regex decimal("0|[1-9][0-9]{0,9}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string uin = wechat_random_uin();
    auto text = platform::base64_decode(uin);
    ASSERT_TRUE(text) << uin;
    ASSERT_TRUE(std::regex_match(*text, decimal)) << *text;
    EXPECT_LE(std::stoull(*text), 4294967295ull);
    seen.insert(uin);
  }
  EXPECT_GT(seen.size(), 190u);
}

TEST(WechatPost, OutcomesOfEveryAnswer) {
  struct Case {
    const char* name;
    HttpReply reply;
    WechatOutcome::Kind kind;
    std::string error;  // the display text, or the start of it when it ends in "…"
  };
  const Case cases[] = {
      {"empty 200 body", {200, ""}, WechatOutcome::Kind::kError, "io error: p parse: "},
      {"object and a word", {200, "{} word"}, WechatOutcome::Kind::kError, "io error: p parse: "},
      {"403", {403, "no entry"}, WechatOutcome::Kind::kError, "io error: p HTTP 403 Forbidden: no entry"},
      {"unknown status", {599, "x"}, WechatOutcome::Kind::kError, "io error: p HTTP 599 <unknown status code>: x"},
      {"invalid UTF-8 body", {500, "a\xff"}, WechatOutcome::Kind::kError,
       "io error: p HTTP 500 Internal Server Error: a\xEF\xBF\xBD"},
      {"a hanging service", {200, "{}", "application/json", 2s}, WechatOutcome::Kind::kNoAnswer, ""},
      {"a JSON string", {200, "\"s\""}, WechatOutcome::Kind::kValue, ""},
      {"a standard code Beast lacks", {418, "t"}, WechatOutcome::Kind::kError, "io error: p HTTP 418 I'm a teapot: t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer fake([&](const HttpExchange&) { return c.reply; });
    WechatOutcome o = post(fake.url(), "p", std::string("t"), Json::object(), 500ms);
    EXPECT_EQ(o.kind, c.kind);
    if (c.error.empty()) {
      EXPECT_FALSE(o.error.has_value());
    } else if (c.error.back() == ' ') {
      EXPECT_EQ(error_text(o).substr(0, c.error.size()), c.error);
    } else {
      EXPECT_EQ(error_text(o), c.error);
    }
  }
  FakeHttpServer empty([](const HttpExchange&) { return HttpReply{200, ""}; });
  const std::string text = error_text(post(empty.url(), "p", std::nullopt, Json::object()));
  EXPECT_EQ(text.substr(text.size() - 8), "(body: )") << text;

  // Nobody listening: the client's own message after the path.
  std::string refused_url;
  {
    FakeHttpServer gone([](const HttpExchange&) { return HttpReply{}; });
    refused_url = gone.url();
  }
  WechatOutcome refused = post(refused_url, "ilink/bot/getupdates", std::nullopt, Json::object());
  EXPECT_EQ(refused.kind, WechatOutcome::Kind::kError);
  EXPECT_EQ(error_text(refused).rfind("io error: ilink/bot/getupdates: ", 0), 0u) << error_text(refused);
}

TEST(WechatRecords, UpdatesReadStrictly) {
  struct Case {
    const char* name;
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {"empty object", "{}", true},
      {"null msgs", R"({"msgs":null})", false},
      {"null cursor", R"({"get_updates_buf":null})", false},
      {"null text_item", R"({"msgs":[{"item_list":[{"type":1,"text_item":null}]}]})", true},
      {"type as a string", R"({"msgs":[{"item_list":[{"type":"1"}]}]})", false},
      {"ret as a float", R"({"ret":1.5})", false},
      {"unknown keys", R"({"x":{"y":[]},"msgs":[{"z":1}]})", true},
      {"not an object", "[]", false},
      {"a message as an array", R"({"msgs":[[]]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.readable) {
      EXPECT_NO_THROW(read_get_updates(Json::parse(c.text)));
    } else {
      EXPECT_THROW(read_get_updates(Json::parse(c.text)), json::Error);
    }
  }
  GetUpdatesResp r = read_get_updates(Json::parse(R"({"msgs":[{"item_list":[{"type":1,"text_item":null}]}]})"));
  ASSERT_EQ(r.msgs.size(), 1u);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.msgs[0].message_type, 0);
  EXPECT_FALSE(r.msgs[0].item_list[0].text_item.has_value());
  EXPECT_EQ(read_get_updates(Json::parse(R"({"ret":1,"ret":-14})")).ret, -14);  // the last one counts
}

TEST(WechatRecords, InboundText) {
  auto msg = [](std::vector<InboundItem> items) { return InboundMsg{"u", 1, "c", std::move(items)}; };
  struct Case {
    const char* name;
    InboundMsg m;
    std::string text;
  };
  const Case cases[] = {
      {"no items", msg({}), "[空消息]"},
      {"text", msg({{1, TextItem{"hi"}}}), "hi"},
      {"empty text skipped", msg({{1, TextItem{""}}, {3, std::nullopt}}), "[语音]"},
      {"text without item skipped", msg({{1, std::nullopt}, {1, TextItem{"b"}}}), "b"},
      {"image first", msg({{2, std::nullopt}, {1, TextItem{"later"}}}), "[图片]"},
      {"file", msg({{4, std::nullopt}}), "[文件]"},
      {"video", msg({{5, std::nullopt}}), "[视频]"},
      {"unknown types", msg({{9, std::nullopt}, {0, TextItem{"x"}}}), "[空消息]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wechat_inbound_text(c.m), c.text);
  }
}

// Collects what the poll hands on.
struct Collected {
  std::mutex mu;
  std::vector<InboundChatMessage> msgs;
  BotSink sink() {
    return std::make_shared<const std::function<void(InboundChatMessage)>>([this](InboundChatMessage m) {
      std::lock_guard lock(mu);
      msgs.push_back(std::move(m));
    });
  }
};

store::BotCredentials creds(const FakeHttpServer& fake, std::string token = "tok") {
  return store::WechatCredentials{std::move(token), fake.url(), "bot@im.bot", "user@im"};
}

const WechatTimings kFast{5s, 2s, 10ms};

bool run_poll(store::BotCredentials c, std::shared_ptr<std::atomic<bool>> running, BotSink sink) {
  return testkit::run_async([&](asio::io_context&) { return wechat_run_inbound(c, running, sink, kFast); });
}

TEST(WechatDriver, CursorsAndMessagesInOrder) {
  const std::vector<std::string> answers = {
      R"({"ret":0,"get_updates_buf":"A","msgs":[
          {"from_user_id":"wx_1","message_type":1,"context_token":"ctx1","item_list":[{"type":1,"text_item":{"text":"你好"}}]},
          {"from_user_id":"self","message_type":2,"item_list":[{"type":1,"text_item":{"text":"echo"}}]},
          {"from_user_id":"wx_2","message_type":1}]})",
      R"({"ret":0,"get_updates_buf":""})",
      R"({"get_updates_buf":"B","ret":3})",
      R"({"ret":-14,"get_updates_buf":"C","msgs":[{"from_user_id":"wx_3","message_type":1},{"from_user_id":"wx_4","message_type":1}]})",
  };
  std::atomic<size_t> n{0};
  FakeHttpServer fake([&](const HttpExchange&) { return HttpReply{200, answers.at(std::min<size_t>(n++, 3))}; });
  Collected got;
  auto running = std::make_shared<std::atomic<bool>>(true);
  ::tw::testing::capture_stderr();
  EXPECT_TRUE(run_poll(creds(fake), running, got.sink()));
  EXPECT_EQ(::tw::testing::captured_stderr(), "[bots] wechat session 失效(ret=-14)，停轮询\n");

  std::vector<std::string> cursors;
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.target, "/ilink/bot/getupdates");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    cursors.push_back(Json::parse(r.body).at("get_updates_buf"));
  }
  EXPECT_EQ(cursors, (std::vector<std::string>{"", "A", "A", "B"}));
  EXPECT_EQ(got.msgs, (std::vector<InboundChatMessage>{
                          {"wx_1", "wx_1", "你好", "wx_1\x1f" "ctx1", false, true},
                          {"wx_2", "wx_2", "[空消息]", "wx_2\x1f", false, true},
                      }));
}

TEST(WechatDriver, OnlyARealRejectionUnbinds) {
  struct Case {
    const char* name;
    HttpReply failure;
    bool rejected;
  };
  const Case cases[] = {
      {"500 whose body holds a date", {500, "upstream failed at 2024-05-14 10:00"}, false},
      {"502 page with -14 in it", {502, "<html>error -14</html>", "text/html"}, false},
      {"500 answering ret -14", {500, R"({"ret":-14,"errmsg":"expired"})"}, true},
      {"500 answering ret -140", {500, R"({"ret":-140})"}, false},
      {"401", {401, "{}"}, true},
      {"403", {403, ""}, true},
      {"404", {404, "not here"}, false},
      {"session timeout in an unreadable answer", {200, "session timeout, log in again"}, true},
      {"an unreadable record", {200, R"({"msgs":null,"note":"-14"})"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto running = std::make_shared<std::atomic<bool>>(true);
    std::atomic<int> n{0};
    FakeHttpServer fake([&](const HttpExchange&) {
      if (n++ == 0) return c.failure;
      running->store(false);  // a second poll means the loop went on; let it end there
      return HttpReply{200, "{}"};
    });
    Collected got;
    ::tw::testing::capture_stderr();
    const bool result = run_poll(creds(fake), running, got.sink());
    const std::string err = ::tw::testing::captured_stderr();
    EXPECT_EQ(result, c.rejected);
    EXPECT_EQ(fake.requests().size(), c.rejected ? 1u : 2u);
    EXPECT_EQ(err.rfind("[bots] wechat run_inbound getupdates error: io error: ", 0), 0u) << err;
  }
}

TEST(WechatDriver, EndsWithoutRequestsOrWhenTheFlagIsCleared) {
  Collected got;
  auto running = std::make_shared<std::atomic<bool>>(true);
  EXPECT_FALSE(run_poll(store::FeishuCredentials{"a", "s"}, running, got.sink()));

  // Cleared while a poll waits: the loop ends once that poll returns.
  FakeHttpServer slow([&](const HttpExchange&) {
    running->store(false);
    return HttpReply{200, R"({"msgs":[{"from_user_id":"u","message_type":1}]})", "application/json", 300ms};
  });
  EXPECT_FALSE(run_poll(creds(slow), running, got.sink()));
  EXPECT_EQ(slow.requests().size(), 1u);
  EXPECT_EQ(got.msgs.size(), 1u);  // the answer in flight is still handed on
}

TEST(WechatDriver, RepliesSplitTheAddress) {
  std::atomic<int> status{200};
  FakeHttpServer fake([&](const HttpExchange&) { return HttpReply{status.load(), R"({"ret":-2})"}; });
  struct Case {
    const char* name;
    std::string address;
    std::string to, context;
  };
  const Case cases[] = {
      {"user and context", "wx_1\x1f" "ctx", "wx_1", "ctx"},
      {"no separator", "wx_1", "wx_1", ""},
      {"two separators", "wx_1\x1f" "mid\x1f" "end", "wx_1", "mid"},
      {"empty context", "wx_1\x1f", "wx_1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-zero ret in a 200 answer still counts as sent.
    testkit::run_async([&](asio::io_context&) { return wechat_send_text(creds(fake), c.address, "回复", kFast); });
    const Json body = Json::parse(fake.requests().back().body);
    EXPECT_EQ(fake.requests().back().target, "/ilink/bot/sendmessage");
    const Json& msg = body.at("msg");
    EXPECT_EQ(msg.at("to_user_id"), c.to);
    EXPECT_EQ(msg.at("context_token"), c.context);
    EXPECT_EQ(msg.at("from_user_id"), "");
    EXPECT_EQ(msg.at("message_type"), 2);
    EXPECT_EQ(msg.at("message_state"), 2);
    EXPECT_EQ(msg.at("item_list"), Json::parse(R"([{"text_item":{"text":"回复"},"type":1}])"));
    EXPECT_TRUE(std::regex_match(msg.at("client_id").get<std::string>(),
                                 std::regex("tarnwheel-[0-9]{13}-[A-Za-z0-9+/]+=*")))
        << msg.at("client_id");
    EXPECT_EQ(body.at("base_info"), Json::parse(R"({"channel_version":"1.0.2"})"));
  }
  // Keys go out in byte order, the nested ones too.
  const std::string raw = fake.requests().back().body;
  EXPECT_EQ(raw.rfind(R"({"base_info":{"channel_version":"1.0.2"},"msg":{"client_id":")", 0), 0u) << raw;
  size_t last = 0;
  for (const char* key : {"\"context_token\"", "\"from_user_id\"", "\"item_list\"", "\"message_state\"",
                          "\"message_type\"", "\"to_user_id\""}) {
    size_t at = raw.find(key);
    EXPECT_GT(at, last) << key;
    last = at;
  }

  auto fail = [&](store::BotCredentials c) -> std::string {
    try {
      testkit::run_async([&](asio::io_context&) { return wechat_send_text(c, "u", "x", kFast); });
    } catch (const AppError& e) {
      return e.what();
    }
    return "(sent)";
  };
  status = 500;
  EXPECT_EQ(fail(creds(fake)), R"(io error: ilink/bot/sendmessage HTTP 500 Internal Server Error: {"ret":-2})");
  EXPECT_EQ(fail(store::FeishuCredentials{"a", "s"}), "invalid input: 非微信凭据");
  FakeHttpServer hung([](const HttpExchange&) { return HttpReply{200, "{}", "application/json", 5s}; });
  EXPECT_EQ(fail(creds(hung)), "io error: ilink/bot/sendmessage: no answer within 2 s");
}

}  // namespace
}  // namespace tw::bots
