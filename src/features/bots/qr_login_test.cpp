#include <gtest/gtest.h>

#include <atomic>

#include "features/bots/qr_login.h"
#include "store/bots.h"
#include "support/async_run.h"
#include "support/capture_stderr.h"
#include "support/fake_http.h"
#include "support/testkit.h"

namespace tw::bots {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::FakeHttpServer;
using testkit::HttpExchange;
using testkit::HttpReply;

TEST(QrLogin, PercentEncodingAndRedaction) {
  EXPECT_EQ(percent_encode("aZ09-._~+/= 中"), "aZ09-._~%2B%2F%3D%20%E4%B8%AD");
  EXPECT_EQ(redacted_body(R"({"status":"confirmed","bot_token" : "tok\"en-1","baseurl":"u"})"),
            R"({"status":"confirmed","bot_token" : "***","baseurl":"u"})");
  const std::string long_body = std::string(198, 'x') + "中文";
  EXPECT_EQ(redacted_body(long_body), std::string(198, 'x') + "…");
  EXPECT_EQ(redacted_body(std::string(200, 'y')), std::string(200, 'y'));
}

class QrLoginFlow : public ::testing::Test {
 protected:
  testkit::TempDir dir_{"tw-qr-login"};
  std::shared_ptr<state::AppState> st_ = testkit::open_state(dir_.path());
  testkit::RecordingSink events_;
  std::string bot_id_;
  std::vector<std::string> started_;
  int sleeps_ = 0;

  void SetUp() override { bot_id_ = store::create_bot(*st_->db->lock(), store::BotKind::kWechat).id; }

  // The QR service: the code answer, then the status answers one by one (the last repeats).
  std::unique_ptr<FakeHttpServer> ilink(HttpReply code, std::vector<HttpReply> statuses) {
    auto n = std::make_shared<std::atomic<size_t>>(0);
    return std::make_unique<FakeHttpServer>([code, statuses, n](const HttpExchange& ex) {
      if (ex.target.rfind("/ilink/bot/get_bot_qrcode?bot_type=3", 0) == 0) return code;
      return statuses.at(std::min(n->fetch_add(1), statuses.size() - 1));
    });
  }

  void run(const std::string& host, std::string bot_id = {}) {
    QrLoginEnv env;
    env.api_host = host;
    env.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      EXPECT_EQ(d, 1500ms);
      ++sleeps_;
      co_return;
    };
    env.start_bot = [this](const std::string& id) { started_.push_back(id); };
    env.request_timeout = 300ms;
    testkit::run_async([&](asio::io_context&) {
      return wechat_qr_login(events_, bot_id.empty() ? bot_id_ : bot_id, *st_->db, env);
    });
  }

  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& e : events_.snapshot()) {
      EXPECT_EQ(e.name, "bot/login/" + bot_id_);
      std::string s = e.payload.at("state");
      if (e.payload.contains("qr")) s += ":" + e.payload["qr"].get<std::string>();
      if (e.payload.contains("message")) s += ":" + e.payload["message"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
};

HttpReply status(const std::string& s) { return HttpReply{200, R"({"status":")" + s + R"("})"}; }

TEST_F(QrLoginFlow, RepeatedStatusesAreReportedOnceAndConfirmationBinds) {
  auto fake = ilink(HttpReply{200, R"({"qrcode":"q+1/x=","qrcode_img_content":"https://qr.test/img?q=1"})"},
                    {status("wait"), status("wait"), status("scaned"), status("scaned"),
                     HttpReply{200, R"({"status":"confirmed","bot_token":"tok-9","ilink_bot_id":"b@bot","baseurl":""})"}});
  run(fake->url());
  EXPECT_EQ(seen(), (std::vector<std::string>{"wait:https://qr.test/img?q=1", "scaned", "confirmed"}));
  EXPECT_EQ(started_, std::vector<std::string>{bot_id_});
  EXPECT_EQ(store::get_bot_credentials(*st_->db->lock(), bot_id_),
            store::BotCredentials(store::WechatCredentials{"tok-9", fake->url(), "b@bot", ""}));
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[1].target, "/ilink/bot/get_qrcode_status?qrcode=q%2B1%2Fx%3D");
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  EXPECT_EQ(sleeps_, 5);
}

TEST_F(QrLoginFlow, EveryOtherEnding) {
  const HttpReply code{200, R"({"qrcode":"q","qrcode_img_content":"img"})"};
  const HttpReply down{503, "busy"};
  std::vector<HttpReply> four_then_ok_then_four = {down, down, down, down, status("scaned"), down, down, down, down,
                                                   status("expired")};
  struct Case {
    const char* name;
    HttpReply code;
    std::vector<HttpReply> statuses;
    std::vector<std::string> states;
    int sleeps;
  };
  const Case cases[] = {
      {"four failures, a success, four failures", code, four_then_ok_then_four,
       {"wait:img", "scaned", "expired"}, 10},
      {"five failures in a row", code, {down},
       {"wait:img", "error:io error: get_qrcode_status HTTP 503 Service Unavailable: busy"}, 5},
      {"a status without status", code, {HttpReply{200, "{}"}},
       {"wait:img", "error:io error: get_qrcode_status parse: missing field `status` at line 1 column 2 (body: {})"}, 5},
      {"an unknown status", code, {status("error")}, {"wait:img", "error"}, 1},
      {"a hundred polls", code, {status("wait")}, {"wait:img", "expired"}, 100},
      {"hung polls", code, {HttpReply{200, "{}", "application/json", 3s}}, {"wait:img", "error:io error: get_qrcode_status: "}, 5},
      {"no image", HttpReply{200, R"({"qrcode":"q","qrcode_img_content":""})"}, {}, {"error:二维码图像内容为空"}, 0},
      {"the code request fails", HttpReply{500, R"({"bot_token":"leak"})"}, {},
       {R"(error:io error: get_bot_qrcode HTTP 500 Internal Server Error: {"bot_token":"***"})"}, 0},
      {"the code answer does not read", HttpReply{200, R"({"qrcode":5})"}, {},
       {"error:io error: get_bot_qrcode parse: "}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    sleeps_ = 0;
    auto statuses = c.statuses.empty() ? std::vector<HttpReply>{status("wait")} : c.statuses;
    auto fake = ilink(c.code, statuses);
    ::tw::testing::capture_stderr();
    run(fake->url());
    ::tw::testing::captured_stderr();
    std::vector<std::string> got = seen();
    ASSERT_EQ(got.size(), c.states.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.states[i].back() == ' ') {
        EXPECT_EQ(got[i].substr(0, c.states[i].size()), c.states[i]);
      } else {
        EXPECT_EQ(got[i], c.states[i]);
      }
    }
    EXPECT_EQ(sleeps_, c.sleeps);
    EXPECT_FALSE(store::get_bot(*st_->db->lock(), bot_id_).bound);
    EXPECT_TRUE(started_.empty());
  }

  // A bot deleted during the login: the store refuses, nothing is started.
  events_.clear();
  auto fake = ilink(code, {status("confirmed")});
  store::delete_bot(*st_->db->lock(), bot_id_);
  ::tw::testing::capture_stderr();
  run(fake->url());
  EXPECT_EQ(::tw::testing::captured_stderr(),
            "[bots] login error (bot " + bot_id_ + "): not found: bot " + bot_id_ + "\n");
  EXPECT_EQ(seen(), (std::vector<std::string>{"wait:img", "error:not found: bot " + bot_id_}));
  EXPECT_TRUE(started_.empty());
}

}  // namespace
}  // namespace tw::bots
