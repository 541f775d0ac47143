#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "features/bots/commands.h"
#include "features/bots/manager.h"
#include "support/capture_stderr.h"
#include "support/fake_http.h"
#include "support/family_settings.h"
#include "support/testkit.h"

namespace tw::bots {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::FakeHttpServer;
using testkit::HttpExchange;
using testkit::HttpReply;

const WechatTimings kFast{5s, 2s, 10ms};

// A scripted iLink: each bot's token picks its script; sendmessage is recorded.
struct FakeIlink {
  std::mutex mu;
  std::map<std::string, std::function<HttpReply()>> polls;  // by token
  FakeHttpServer server{[this](const HttpExchange& ex) {
    if (ex.target == "/ilink/bot/sendmessage") return HttpReply{200, R"({"ret":0})"};
    std::function<HttpReply()> script;
    {
      std::lock_guard lock(mu);
      auto it = polls.find(ex.header("Authorization").substr(7));
      if (it != polls.end()) script = it->second;
    }
    // An idle long poll: nothing new for a little while.
    return script ? script() : HttpReply{200, "{}", "application/json", 50ms};
  }};
  void script(const std::string& token, std::function<HttpReply()> f) {
    std::lock_guard lock(mu);
    polls[token] = std::move(f);
  }
};

class Manager : public ::testing::Test {
 protected:
  testkit::TempDir dir_{"tw-bot-manager"};
  std::shared_ptr<state::AppState> st_ = testkit::open_state(dir_.path());
  testkit::RecordingSink events_;
  FakeIlink ilink_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<bool> activity_;
  std::vector<std::string> handled_;  // "bot|chat|text"
  std::chrono::milliseconds handle_delay_{0};
  std::shared_ptr<BotManager> m_;

  void SetUp() override {
    BotRuntimeHooks hooks;
    hooks.make_driver = [](store::BotKind kind, const std::string&) -> std::unique_ptr<BotDriver> {
      if (kind == store::BotKind::kWechat) return make_wechat_driver(kFast);
      return nullptr;
    };
    hooks.handle_inbound = [this](BotManager&, std::string bot, InboundChatMessage msg) -> asio::awaitable<void> {
      if (handle_delay_.count()) {
        asio::steady_timer t(co_await asio::this_coro::executor, handle_delay_);
        co_await t.async_wait(asio::use_awaitable);
      }
      std::lock_guard lock(mu_);
      handled_.push_back(bot + "|" + msg.chat_id + "|" + msg.text);
    };
    hooks.set_activity = [this](bool active) {
      std::lock_guard lock(mu_);
      activity_.push_back(active);
    };
    m_ = std::make_shared<BotManager>(io_.get_executor(), &events_, st_->db, hooks);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    for (const auto& b : store::list_bots(*st_->db->lock())) m_->stop_bot(b.id);
    testkit::eventually([&] { return m_.use_count() == 1; }, 10s);
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  std::string bound_bot(const std::string& token, bool enabled = true) {
    auto c = st_->db->lock();
    std::string id = store::create_bot(*c, store::BotKind::kWechat).id;
    store::set_bot_wechat_credentials(*c, id, token, ilink_.server.url(), "b", "u");
    store::set_bot_enabled(*c, id, enabled);
    return id;
  }
  std::vector<bool> activity() {
    std::lock_guard lock(mu_);
    return activity_;
  }
  std::vector<std::string> handled() {
    std::lock_guard lock(mu_);
    return handled_;
  }
};

TEST_F(Manager, StartsOnlyEnabledBoundBotsAndRestartsInPlace) {
  const std::string a = bound_bot("tok-a");
  const std::string disabled = bound_bot("tok-b", false);
  std::string unbound;
  {
    auto c = st_->db->lock();
    unbound = store::create_bot(*c, store::BotKind::kWechat).id;
  }
  m_->start_bot(unbound);
  EXPECT_EQ(m_->running_count(), 0u);
  EXPECT_TRUE(activity().empty());

  m_->start_all_enabled_bound();
  EXPECT_TRUE(m_->is_running(a));
  EXPECT_FALSE(m_->is_running(disabled));
  EXPECT_EQ(m_->running_count(), 1u);

  // Restart: one entry, and the old run leaves it alone when it winds down.
  const size_t polls_before = ilink_.server.requests().size();
  m_->start_bot(a);
  EXPECT_EQ(m_->running_count(), 1u);
  ASSERT_TRUE(ilink_.server.wait_requests(polls_before + 4));
  EXPECT_TRUE(m_->is_running(a));

  m_->stop_bot(a);
  m_->stop_bot(a);  // not running: keep-alive hears it again
  EXPECT_EQ(m_->running_count(), 0u);
  ASSERT_TRUE(testkit::eventually([&] { return m_.use_count() == 1; }, 10s));  // both runs ended
  const std::vector<bool> seen = activity();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<bool>(seen.begin(), seen.begin() + 2), (std::vector<bool>{true, true}));
  EXPECT_FALSE(seen.back());
}

TEST_F(Manager, RejectedCredentialsUnbindOnce) {
  const std::string a = bound_bot("tok-rejected");
  ilink_.script("tok-rejected", [] { return HttpReply{401, "{}"}; });
  ::tw::testing::capture_stderr();
  m_->start_bot(a);
  ASSERT_TRUE(testkit::eventually([&] { return m_->running_count() == 0; }, 10s));
  const std::string err = ::tw::testing::captured_stderr();
  EXPECT_NE(err.find("[bots] bot " + a + " 凭据失效，清凭据停轮询\n"), std::string::npos) << err;
  EXPECT_FALSE(store::get_bot(*st_->db->lock(), a).bound);
  ASSERT_TRUE(events_.wait_for([](const auto& ev) { return !ev.empty(); }));
  auto ev = events_.snapshot();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "bot/changed");
  EXPECT_TRUE(ev[0].payload.is_null());
  EXPECT_EQ(activity().back(), false);
  m_->start_all_enabled_bound();  // no longer bound: not started again
  EXPECT_EQ(m_->running_count(), 0u);
}

TEST_F(Manager, QueuedMessagesAreHandledInOrderAfterTheTransportStops) {
  const std::string a = bound_bot("tok-msgs");
  std::atomic<int> n{0};
  ilink_.script("tok-msgs", [&]() -> HttpReply {
    if (n++ > 0) return HttpReply{200, "{}", "application/json", 50ms};
    Json msgs = Json::array();
    for (int i = 0; i < 5; ++i) {
      msgs.push_back({{"from_user_id", "wx"}, {"message_type", 1},
                      {"item_list", {{{"type", 1}, {"text_item", {{"text", "m" + std::to_string(i)}}}}}}});
    }
    return HttpReply{200, Json{{"msgs", msgs}}.dump()};
  });
  handle_delay_ = 40ms;
  m_->start_bot(a);
  ASSERT_TRUE(ilink_.server.wait_requests(2));
  m_->stop_bot(a);  // the five are still queued behind the slow handler
  ASSERT_TRUE(testkit::eventually([&] { return handled().size() == 5; }, 10s));
  std::vector<std::string> expect;
  for (int i = 0; i < 5; ++i) expect.push_back(a + "|wx|m" + std::to_string(i));
  EXPECT_EQ(handled(), expect);
}

TEST_F(Manager, RepliesAndPerTaskState) {
  const std::string a = bound_bot("tok-reply");
  asio::co_spawn(io_, m_->send_bot_reply(a, "wx_1\x1f" "ctx", "答复"), asio::use_future).get();
  auto sent = ilink_.server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body)["msg"]["to_user_id"], "wx_1");
  // No credentials: dropped without a word. A failed send: logged.
  asio::co_spawn(io_, m_->send_bot_reply("bot-none", "x", "y"), asio::use_future).get();
  {
    auto c = st_->db->lock();
    store::set_bot_wechat_credentials(*c, a, "t", "http://127.0.0.1:1", "", "");
  }
  ::tw::testing::capture_stderr();
  asio::co_spawn(io_, m_->send_bot_reply(a, "x", "y"), asio::use_future).get();
  const std::string err = ::tw::testing::captured_stderr();
  EXPECT_EQ(err.rfind("[bots] reply failed (bot " + a + "): io error: ilink/bot/sendmessage: ", 0), 0u) << err;

  EXPECT_EQ(m_->get_turn_state(5), 0);
  m_->set_turn_state(5, 2);
  EXPECT_EQ(m_->get_turn_state(5), 2);
  EXPECT_EQ(m_->get_output_seen(5), 0);
  m_->set_output_seen(5, 1);
  EXPECT_EQ(m_->get_output_seen(5), 1);
  m_->append_reply_buffer(5, " \n  ");
  EXPECT_EQ(m_->take_reply_buffer(5), std::nullopt);
  m_->append_reply_buffer(5, "  part one,");
  m_->append_reply_buffer(5, " part two\n");
  EXPECT_EQ(m_->take_reply_buffer(5), std::optional<std::string>("part one, part two"));
  EXPECT_EQ(m_->take_reply_buffer(5), std::nullopt);

  EXPECT_EQ(m_->session_current_task(a, "nobody"), std::nullopt);
  {
    auto c = st_->db->lock();
    store::set_bot_session_context_token(*c, a, "wx_1", std::string("wx_1\x1f" "c"));
  }
  EXPECT_EQ(m_->session_reply_target(a, "wx_1"), std::optional<std::string>("wx_1\x1f" "c"));
}

TEST(BotTaskConfig, OpensEveryFamilysPermissionsAndKeepsTheRest) {
  store::NewTaskConfig base;
  base.permission_mode = store::PermissionMode::kPlan;
  base.codex_approval = store::CodexApproval::kReadOnly;
  base.model = store::Model::kHaiku;
  base.cli_kind = store::CliKind::kCodex;
  base.kimi_model = "k";
  store::NewTaskConfig got = BotManager::bot_task_config(base, testkit::all_family_settings_list());
  store::NewTaskConfig expect = base;
  expect.permission_mode = store::PermissionMode::kBypassPermissions;
  expect.codex_approval = store::CodexApproval::kFullAccess;
  expect.opencode_permission = "auto";
  expect.kimi_mode = "auto";
  EXPECT_EQ(store::new_task_config_to_json(got), store::new_task_config_to_json(expect));
}

}  // namespace
}  // namespace tw::bots
