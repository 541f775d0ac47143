#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include <nlohmann/json.hpp>

#include "features/bots/feishu_rest.h"
#include "support/async_run.h"
#include "support/fake_http.h"

namespace tw::bots {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::FakeHttpServer;
using testkit::HttpExchange;
using testkit::HttpReply;

// The open platform: token answers from `token`, bot info from `info`, message answers
// one by one from `sends` (the last repeats). Counts every request by path.
struct FakeOpen {
  std::mutex mu;
  HttpReply token{200, R"({"code":0,"tenant_access_token":"t-1","expire":7200})"};
  HttpReply info{200, R"({"code":0,"bot":{"open_id":"ou_bot"}})"};
  std::vector<HttpReply> sends{{200, R"({"code":0})"}};
  size_t sent = 0;
  std::map<std::string, int> count;
  std::vector<std::string> auth;  // Authorization of each message request
  FakeHttpServer server{[this](const HttpExchange& ex) {
    std::lock_guard lock(mu);
    const std::string path = ex.target.substr(0, ex.target.find('?'));
    ++count[path];
    if (path == "/open-apis/auth/v3/tenant_access_token/internal") return token;
    if (path == "/open-apis/bot/v3/info") return info;
    auth.push_back(ex.header("Authorization"));
    return sends.at(std::min(sent++, sends.size() - 1));
  }};
  int n(const std::string& path) {
    std::lock_guard lock(mu);
    return count[path];
  }
};

const std::string kToken = "/open-apis/auth/v3/tenant_access_token/internal";
const std::string kSend = "/open-apis/im/v1/messages";

struct Api {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  FeishuApi api;
  std::vector<std::chrono::milliseconds> sleeps;
  uint64_t clock = 1000;
  explicit Api(const std::string& url) : api(io.get_executor(), url, 2s) {
    api.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      sleeps.push_back(d);
      co_return;
    };
    api.now = [this] { return clock; };
  }
  ~Api() {
    work.reset();
    thread.join();
  }
  template <class F>
  auto run(F f) {
    return asio::co_spawn(io, f(), asio::use_future).get();
  }
  std::string send_error(const store::BotCredentials& c) {
    try {
      run([&] { return api.send_text(c, "oc_1", "hi"); });
    } catch (const AppError& e) {
      return e.what();
    }
    return "(sent)";
  }
};

const store::BotCredentials kApp = store::FeishuCredentials{"cli_1", "secret"};

TEST(FeishuRest, TokenIsCachedUntilItsLastFiveMinutes) {
  FakeOpen open;
  open.token = {200, R"({"code":0,"tenant_access_token":"t-1"})"};  // no expire: 7200 s
  Api a(open.server.url());
  http::Client client(a.io.get_executor());
  auto fetch = [&] { return a.run([&] { return a.api.fetch_tenant_access_token(client, "cli_1", "secret", a.clock); }); };
  EXPECT_EQ(fetch(), "t-1");
  a.clock += 7200 - 301;
  EXPECT_EQ(fetch(), "t-1");
  EXPECT_EQ(open.n(kToken), 1);
  a.clock += 1;  // now + 300 reaches the expiry
  EXPECT_EQ(fetch(), "t-1");
  EXPECT_EQ(open.n(kToken), 2);

  struct Case {
    const char* name;
    HttpReply answer;
    std::string error;
  };
  const Case cases[] = {
      {"no code", {200, R"({"tenant_access_token":"x"})"}, "invalid input: 飞书 token code=-1"},
      {"code not 0", {200, R"({"code":10003})"}, "invalid input: 飞书 token code=10003"},
      {"no token", {200, R"({"code":0})"}, "io error: 缺 tenant_access_token"},
      {"not JSON", {502, "<html>"}, "io error: 飞书 token 解析失败: <html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpen bad;
    bad.token = c.answer;
    Api b(bad.server.url());
    http::Client cl(b.io.get_executor());
    try {
      b.run([&] { return b.api.fetch_tenant_access_token(cl, "cli_1", "secret", b.clock); });
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(FeishuRest, TwoSendsTogetherMakeOneTokenRequest) {
  FakeOpen open;
  open.token.delay = 200ms;
  Api a(open.server.url());
  auto f1 = asio::co_spawn(a.io, a.api.send_text(kApp, "oc_1", "one"), asio::use_future);
  auto f2 = asio::co_spawn(a.io, a.api.send_text(kApp, "oc_1", "two"), asio::use_future);
  f1.get();
  f2.get();
  EXPECT_EQ(open.n(kToken), 1);
  EXPECT_EQ(open.n(kSend), 2);
  EXPECT_EQ(open.auth, (std::vector<std::string>{"Bearer t-1", "Bearer t-1"}));
}

TEST(FeishuRest, SendRetriesAndItsLimits) {
  struct Case {
    const char* name;
    std::vector<HttpReply> answers;
    std::string result;
    std::vector<std::chrono::milliseconds> sleeps;
    int token_requests;
  };
  const Case cases[] = {
      {"three 503s", {{503, "{}"}}, "io error: 飞书 send 重试 3 次仍失败: HTTP 503", {500ms, 1000ms, 2000ms}, 1},
      {"token invalid three times", {{200, R"({"code":99991661})"}, {200, R"({"code":99991663})"}, {200, R"({"code":99991664})"}},
       "io error: 飞书 send 重试 3 次仍失败: token 失效", {}, 3},
      {"99991662 is not a token code", {{200, R"({"code":99991662})"}}, "io error: 飞书 send 失败 code=99991662", {}, 1},
      {"rate limited, then sent", {{200, R"({"code":99991400})"}, {200, R"({"code":0})"}}, "(sent)", {500ms}, 1},
      {"not JSON, then sent", {{200, "oops"}, {200, R"({"code":0})"}}, "(sent)", {500ms}, 1},
      {"no code", {{200, "{}"}}, "io error: 飞书 send 失败 code=-1", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpen open;
    open.sends = c.answers;
    Api a(open.server.url());
    EXPECT_EQ(a.send_error(kApp), c.result);
    EXPECT_EQ(a.sleeps, c.sleeps);
    EXPECT_EQ(open.n(kToken), c.token_requests);
  }
  FakeOpen open;
  Api a(open.server.url());
  EXPECT_EQ(a.send_error(store::WechatCredentials{"t", "u", "", ""}), "invalid input: 非飞书凭据");
  EXPECT_EQ(open.n(kToken), 0);
}

TEST(FeishuRest, BotIdentityIsCachedOnlyWhenFound) {
  FakeOpen open;
  open.info = {200, R"({"code":0,"bot":{"app_name":"x"}})"};
  Api a(open.server.url());
  http::Client client(a.io.get_executor());
  auto lookup = [&]() -> std::string {
    try {
      return a.run([&] { return a.api.lookup_bot_open_id(client, "cli_1", "t-1"); });
    } catch (const AppError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(lookup(), "io error: 飞书 bot info 缺 open_id");
  {
    std::lock_guard lock(open.mu);
    open.info = {200, R"({"bot":{"open_id":"ou_bot"}})"};
  }
  EXPECT_EQ(lookup(), "ou_bot");
  EXPECT_EQ(lookup(), "ou_bot");
  EXPECT_EQ(open.n("/open-apis/bot/v3/info"), 2);
}

}  // namespace
}  // namespace tw::bots
