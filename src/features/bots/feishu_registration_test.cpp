#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <mutex>

#include "features/bots/feishu_registration.h"
#include "store/bots.h"
#include "support/async_run.h"
#include "support/capture_stderr.h"
#include "support/fake_http.h"
#include "support/testkit.h"

namespace tw::bots {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::FakeHttpServer;
using testkit::HttpExchange;
using testkit::HttpReply;

TEST(FeishuRegistration, StartAndPollAnswers) {
  struct StartCase {
    const char* name;
    Json answer;
    std::optional<DeviceFlowStart> expect;
  };
  const StartCase starts[] = {
      {"link with a query", {{"verification_uri_complete", "https://f/v?c=1"}, {"device_code", "d"}, {"interval", 3}, {"expires_in", 60}},
       DeviceFlowStart{"https://f/v?c=1&from=sdk&source=node-sdk&tp=sdk", "d", 3, 60}},
      {"link without a query, defaults", {{"verification_uri_complete", "https://f/v"}},
       DeviceFlowStart{"https://f/v?from=sdk&source=node-sdk&tp=sdk", "", 5, 600}},
      {"numbers of other types", {{"verification_uri_complete", "u"}, {"interval", -1}, {"expires_in", "9"}, {"device_code", 4}},
       DeviceFlowStart{"u?from=sdk&source=node-sdk&tp=sdk", "", 5, 600}},
      {"no link", {{"device_code", "d"}}, std::nullopt},
      {"link not a string", {{"verification_uri_complete", 1}}, std::nullopt},
      {"not an object", Json::array(), std::nullopt},
  };
  for (const StartCase& c : starts) {
    SCOPED_TRACE(c.name);
    if (c.expect) {
      EXPECT_EQ(parse_device_flow_start(c.answer), *c.expect);
    } else {
      try {
        parse_device_flow_start(c.answer);
        ADD_FAILURE() << "no error";
      } catch (const AppError& e) {
        EXPECT_EQ(std::string(e.what()), "io error: 设备流缺 verification_uri_complete");
      }
    }
  }
  struct PollCase {
    const char* answer;
    size_t outcome;  // index in DeviceFlowPoll
  };
  const PollCase polls[] = {
      {R"({"error":"authorization_pending"})", 0},
      {R"({"error":"slow_down"})", 1},
      {R"({"error":"expired_token"})", 2},
      {R"({"error":"access_denied"})", 3},
      {R"({"error":"server_error"})", 4},
      {R"({})", 4},
      {R"({"error":7})", 4},
      {R"({"client_id":"c","client_secret":"s","error":"access_denied"})", 5},
      {R"({"client_id":"c","error":"authorization_pending"})", 0},
      {R"({"client_id":"c","client_secret":5})", 4},
      {R"("x")", 4},
  };
  for (const PollCase& c : polls) EXPECT_EQ(parse_device_flow_poll(Json::parse(c.answer)).index(), c.outcome) << c.answer;
}

// A flow on virtual time against a scripted accounts service.
class DeviceFlow : public ::testing::Test {
 protected:
  testkit::TempDir dir_{"tw-feishu-flow"};
  std::shared_ptr<state::AppState> st_ = testkit::open_state(dir_.path());
  testkit::RecordingSink events_;
  std::string bot_id_;
  std::vector<std::chrono::seconds> sleeps_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::string> started_;

  void SetUp() override { bot_id_ = store::create_bot(*st_->db->lock(), store::BotKind::kFeishu).id; }

  void run(const std::string& accounts_url, std::string bot_id = {}) {
    DeviceFlowEnv env;
    env.accounts_url = accounts_url;
    env.sleep = [this](std::chrono::seconds d) -> asio::awaitable<void> {
      sleeps_.push_back(d);
      now_ += d;
      co_return;
    };
    env.now = [this] { return now_; };
    env.start_bot = [this](const std::string& id) { started_.push_back(id); };
    env.request_timeout = 300ms;
    if (bot_id.empty()) bot_id = bot_id_;
    testkit::run_async([&](asio::io_context&) {
      return feishu_device_flow_login(events_, bot_id, *st_->db, env);
    });
  }

  // "state" or "state:qr-or-message" for each login event, and "changed" for bot/changed.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& e : events_.snapshot()) {
      if (e.name == "bot/changed") {
        out.push_back("changed");
        continue;
      }
      EXPECT_EQ(e.name, "bot/login/" + bot_id_);
      std::string s = e.payload.at("state");
      if (e.payload.contains("qr")) s += ":" + e.payload["qr"].get<std::string>();
      if (e.payload.contains("message")) s += ":" + e.payload["message"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }

  std::optional<std::string> stored_column() {
    auto c = st_->db->lock();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(c->db(), "SELECT credentials FROM bots WHERE id = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, bot_id_.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<std::string> out;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }
};

// Answers the begin request with `begin` and the polls one by one from `polls` (the last
// repeats); an entry "HANG" holds its answer past the flow's request time-out.
FakeHttpServer accounts(std::string begin, std::vector<std::string> polls) {
  auto n = std::make_shared<std::atomic<size_t>>(0);
  return FakeHttpServer([begin, polls, n](const HttpExchange& ex) {
    if (ex.body.rfind("action=begin", 0) == 0) return HttpReply{200, begin};
    const std::string& a = polls.at(std::min(n->fetch_add(1), polls.size() - 1));
    if (a == "HANG") return HttpReply{200, "{}", "application/json", 3s};
    if (a.rfind("<", 0) == 0) return HttpReply{502, a, "text/html"};
    return HttpReply{200, a};
  });
}

TEST_F(DeviceFlow, SlowDownsStretchTheIntervalAndSuccessBinds) {
  FakeHttpServer fake = accounts(
      R"({"verification_uri_complete":"https://accounts.test/verify?user_code=AB","device_code":"dc-1","interval":5,"expires_in":600})",
      {R"({"error":"slow_down"})", R"({"error":"slow_down"})", R"({"error":"authorization_pending"})",
       R"({"client_id":"cli_a1","client_secret":"app-secret-77"})"});
  run(fake.url());
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{5s, 10s, 15s, 15s}));
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "wait:https://accounts.test/verify?user_code=AB&from=sdk&source=node-sdk&tp=sdk", "scaned",
                        "scaned", "scaned", "confirmed", "changed"}));
  EXPECT_EQ(started_, std::vector<std::string>{bot_id_});
  const auto stored = stored_column();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rfind("sealed:", 0), 0u);
  EXPECT_EQ(store::get_bot_credentials(*st_->db->lock(), bot_id_),
            store::BotCredentials(store::FeishuCredentials{"cli_a1", "app-secret-77"}));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/oauth/v1/app/registration");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  }
  EXPECT_EQ(reqs[0].body, "action=begin&archetype=PersonalAgent&auth_method=client_secret&request_user_info=open_id");
  EXPECT_EQ(reqs[1].body, "action=poll&device_code=dc-1");
}

TEST_F(DeviceFlow, EveryOtherEnding) {
  const std::string link = R"({"verification_uri_complete":"https://v","device_code":"d")";
  struct Case {
    const char* name;
    std::string begin;
    std::vector<std::string> polls;
    std::vector<std::string> states;  // after "wait"
    size_t sleeps;
    std::chrono::seconds first_sleep;
    std::string log;  // a line standard error must hold
  };
  const Case cases[] = {
      {"defaults: every 5 s for 600 s", link + "}", {R"({"error":"authorization_pending"})"},
       std::vector<std::string>(119, "scaned"), 120, 5s, ""},
      {"interval 0 polls every second", link + R"(,"interval":0,"expires_in":3})", {R"({"error":"authorization_pending"})"},
       {"scaned", "scaned"}, 3, 1s, ""},
      {"expires_in 0 gives one second", link + R"(,"interval":1,"expires_in":0})", {R"({})"}, {}, 1, 1s, ""},
      {"service says expired", link + "}", {R"({"error":"expired_token"})"}, {"expired"}, 1, 5s, ""},
      {"denied", link + "}", {R"({"error":"access_denied"})"}, {"error"}, 1, 5s, "[feishu] bind error (bot "},
      {"another error", link + "}", {R"({"error":"invalid_request"})"}, {"error"}, 1, 5s, ""},
      {"failing polls are transient", link + R"(,"interval":2,"expires_in":7})", {"<html>bad gateway</html>", "HANG", "not json"},
       {}, 4, 2s, "[feishu] poll 瞬时失败,继续: io error: 设备流"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    sleeps_.clear();
    FakeHttpServer fake = accounts(c.begin, c.polls);
    ::tw::testing::capture_stderr();
    run(fake.url());
    const std::string err = ::tw::testing::captured_stderr();
    std::vector<std::string> expect = {"wait:https://v?from=sdk&source=node-sdk&tp=sdk"};
    expect.insert(expect.end(), c.states.begin(), c.states.end());
    if (c.states.empty() || c.states.back() == "scaned") expect.push_back("expired");
    EXPECT_EQ(seen(), expect);
    EXPECT_EQ(sleeps_.size(), c.sleeps);
    if (!sleeps_.empty()) { EXPECT_EQ(sleeps_.front(), c.first_sleep); }
    if (!c.log.empty()) { EXPECT_NE(err.find(c.log), std::string::npos) << err; }
    EXPECT_EQ(stored_column(), std::nullopt);
    EXPECT_TRUE(started_.empty());
  }
}

TEST_F(DeviceFlow, FailuresBeforeTheLinkAndWhenStoring) {
  struct Case {
    const char* name;
    std::string begin;
    std::string message_start;
  };
  const Case cases[] = {
      {"an HTML error page", "<html>502</html>", "io error: 设备流解析失败: "},
      {"no link", R"({"device_code":"d"})", "io error: 设备流缺 verification_uri_complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    FakeHttpServer fake = accounts(c.begin, {"{}"});
    ::tw::testing::capture_stderr();
    run(fake.url());
    const std::string err = ::tw::testing::captured_stderr();
    auto got = events_.snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.at("state"), "error");
    EXPECT_EQ(got[0].payload.at("message").get<std::string>().rfind(c.message_start, 0), 0u) << got[0].payload;
    EXPECT_EQ(err.rfind("[feishu] bind error (bot " + bot_id_ + "): " + c.message_start, 0), 0u) << err;
    EXPECT_EQ(fake.requests().size(), 1u);
  }

  // Nobody listening.
  std::string gone_url;
  {
    FakeHttpServer gone([](const HttpExchange&) { return HttpReply{}; });
    gone_url = gone.url();
  }
  events_.clear();
  run(gone_url);
  auto got = events_.snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload.at("message").get<std::string>().rfind("io error: 设备流请求失败: ", 0), 0u);

  // The bot went away during the flow: storing fails, nothing is started.
  events_.clear();
  FakeHttpServer fake = accounts(R"({"verification_uri_complete":"https://v"})", {R"({"client_id":"c","client_secret":"s"})"});
  store::delete_bot(*st_->db->lock(), bot_id_);
  run(fake.url());
  EXPECT_EQ(seen(), (std::vector<std::string>{"wait:https://v?from=sdk&source=node-sdk&tp=sdk",
                                              "error:not found: bot " + bot_id_}));
  EXPECT_TRUE(started_.empty());
}

}  // namespace
}  // namespace tw::bots
