#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "dispatch/app.h"
#include "features/bots/commands.h"
#include "features/bots/feishu_connection.h"
#include "features/bots/manager.h"
#include "support/fake_http.h"
#include "support/testkit.h"

namespace tw::bots {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testkit::FakeHttpServer;
using testkit::HttpExchange;
using testkit::HttpReply;

class BotCommands : public ::testing::Test {
 protected:
  testkit::TempDir dir_{"tw-bot-cmds"};
  std::shared_ptr<state::AppState> st_ = testkit::open_state(dir_.path());
  testkit::RecordingSink sink_;
  // The iLink service: QR code, then confirmed; polls stay idle.
  FakeHttpServer ilink_{[](const HttpExchange& ex) {
    if (ex.target.rfind("/ilink/bot/get_bot_qrcode", 0) == 0) {
      return HttpReply{200, R"({"qrcode":"q","qrcode_img_content":"https://qr/1"})"};
    }
    if (ex.target.rfind("/ilink/bot/get_qrcode_status", 0) == 0) {
      return HttpReply{200, R"({"status":"confirmed","bot_token":"tok-login","ilink_bot_id":"b@bot"})"};
    }
    return HttpReply{200, "{}", "application/json", 50ms};
  }};
  testkit::CommandRunner runner_{sink_};
  std::shared_ptr<BotManager> bots_;
  std::shared_ptr<ConnectionStates> states_ = std::make_shared<ConnectionStates>();

  void SetUp() override {
    BotRuntimeHooks hooks;
    hooks.make_driver = [](store::BotKind kind, const std::string&) -> std::unique_ptr<BotDriver> {
      if (kind == store::BotKind::kWechat) return make_wechat_driver({5s, 2s, 10ms});
      return nullptr;
    };
    bots_ = std::make_shared<BotManager>(runner_.io().get_executor(), &sink_, st_->db, hooks);
    runner_.app().manage(st_);
    runner_.app().manage(bots_);
    runner_.app().manage(states_);
    BotEndpoints endpoints;
    endpoints.ilink_base_url = ilink_.url();
    endpoints.feishu_accounts_url = "http://127.0.0.1:1";
    register_commands(runner_.dispatcher(), endpoints);
  }
  void TearDown() override {
    for (const auto& b : store::list_bots(*st_->db->lock())) bots_->stop_bot(b.id);
    testkit::eventually([&] { return bots_.use_count() <= 2; }, 10s);
    runner_.stop();
  }
};

TEST_F(BotCommands, ManageBotsFromTheDialog) {
  EXPECT_EQ(runner_.ok_wire("list_bots", Json::object()), "[]");
  EXPECT_EQ(runner_.ok_wire("bot_connection_states", Json::object()), "{}");
  states_->set("bot-f", "reconnecting");
  states_->set("bot-f", "connected");
  EXPECT_EQ(runner_.ok("bot_connection_states", Json::object()), (Json{{"bot-f", "connected"}}));
  const std::string created = runner_.ok_wire("create_bot", {{"kind", "wechat"}});
  const Json first = Json::parse(created);
  const std::string id = first["id"];
  EXPECT_EQ(created, R"({"id":")" + id + R"(","kind":"wechat","name":"新机器人","enabled":true,"replyGranularity":"standard","bound":false,"sortOrder":0})");
  const Json second = runner_.ok("create_bot", {{"kind", "feishu"}});
  EXPECT_EQ(second["sortOrder"], 1);

  EXPECT_NE(runner_.err("create_bot", {{"kind", "slack"}}).find("unknown variant `slack`, expected `wechat` or `feishu`"),
            std::string::npos);
  EXPECT_NE(runner_.err("set_bot_granularity", {{"id", id}, {"granularity", "FULL"}}).find("unknown variant `FULL`"),
            std::string::npos);
  EXPECT_TRUE(runner_.ok("rename_bot", {{"id", id}, {"name", "  助手 "}}).is_null());
  EXPECT_EQ(runner_.err("rename_bot", {{"id", id}, {"name", "   "}}), "invalid input: 机器人名称不能为空");
  EXPECT_TRUE(runner_.ok("set_bot_granularity", {{"id", id}, {"granularity", "full"}}).is_null());
  const Json listed = runner_.ok("list_bots", Json::object());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "助手");
  EXPECT_EQ(listed[0]["replyGranularity"], "full");

  // Enabling an unbound bot only stores the flag.
  EXPECT_TRUE(runner_.ok("set_bot_enabled", {{"id", id}, {"enabled", false}}).is_null());
  EXPECT_TRUE(runner_.ok("set_bot_enabled", {{"id", id}, {"enabled", true}}).is_null());
  EXPECT_FALSE(bots_->is_running(id));

  // The activation code the dialog shows: six digits, the same until a chat uses it.
  const std::string code = runner_.ok("bot_activation_code", {{"id", id}})["code"];
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  EXPECT_EQ(runner_.ok("bot_activation_code", {{"id", id}})["code"], code);
  EXPECT_TRUE(bots_->consume_activation_code(id, code));
  EXPECT_NE(runner_.ok("bot_activation_code", {{"id", id}})["code"], code);
  EXPECT_FALSE(runner_.err("bot_activation_code", Json::object()).empty());

  for (const char* cmd : {"unbind_bot", "delete_bot", "start_bot_login", "bot_activation_code"}) {
    EXPECT_EQ(runner_.err(cmd, {{"id", "bot-0"}}), "not found: bot bot-0") << cmd;
  }
  EXPECT_EQ(runner_.err("set_bot_enabled", {{"id", "bot-0"}, {"enabled", true}}), "not found: bot bot-0");
  EXPECT_TRUE(runner_.ok("delete_bot", {{"id", second["id"]}}).is_null());
  EXPECT_EQ(runner_.ok("list_bots", Json::object()).size(), 1u);
}

TEST_F(BotCommands, LoginBindsAndStartsTheBotUnbindStopsIt) {
  const std::string id = runner_.ok("create_bot", {{"kind", "wechat"}})["id"];
  EXPECT_TRUE(runner_.ok("start_bot_login", {{"id", id}}).is_null());
  ASSERT_TRUE(sink_.wait_for([&](const auto& ev) {
    for (const auto& e : ev) {
      if (e.name == "bot/login/" + id && e.payload.value("state", "") == "confirmed") return true;
    }
    return false;
  }));
  ASSERT_TRUE(testkit::eventually([&] { return bots_->is_running(id); }));
  EXPECT_EQ(store::get_bot_credentials(*st_->db->lock(), id),
            store::BotCredentials(store::WechatCredentials{"tok-login", ilink_.url(), "b@bot", ""}));

  // Disabling stops it, enabling a bound bot starts it again.
  runner_.ok("set_bot_enabled", {{"id", id}, {"enabled", false}});
  EXPECT_FALSE(bots_->is_running(id));
  runner_.ok("set_bot_enabled", {{"id", id}, {"enabled", true}});
  EXPECT_TRUE(bots_->is_running(id));

  runner_.ok("unbind_bot", {{"id", id}});
  EXPECT_FALSE(bots_->is_running(id));
  EXPECT_FALSE(runner_.ok("list_bots", Json::object())[0]["bound"].get<bool>());
}

}  // namespace
}  // namespace tw::bots
