// The chat bots through the real program. A WeChat bot: the deployment configuration
// points it at a loopback iLink; a QR login over the WebSocket binds and starts it; a chat
// that is not activated is refused, an activated one binds a workspace, drives the fake
// `claude`, and gets its replies in order. A Feishu bot: its long connection survives the
// platform dropping it hundreds of times, and a restart of the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/wait.h>
#include <thread>

#include "support/agent_task.h"
#include "support/fake_http.h"
#include "support/feishu_stand_in.h"
#include "support/private_bus.h"
#include "support/program.h"
#include "support/real_cli.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::HttpExchange;
using testkit::HttpReply;

Json write(Json line) { return Json{{"write", std::move(line)}}; }

// The iLink service: a QR login that confirms at once, then a long poll that hands out the
// chat messages the test queues, one per answer, and records every reply.
struct FakeIlink {
  std::mutex mu;
  std::deque<std::string> inbox;
  std::vector<std::string> replies;
  testkit::FakeHttpServer server{[this](const HttpExchange& ex) -> HttpReply {
    if (ex.target.rfind("/ilink/bot/get_bot_qrcode", 0) == 0) {
      return {200, R"({"qrcode":"qr-1","qrcode_img_content":"https://qr.test/qr-1"})"};
    }
    if (ex.target.rfind("/ilink/bot/get_qrcode_status", 0) == 0) {
      return {200, R"({"status":"confirmed","bot_token":"tok-e2e","ilink_bot_id":"bot@im"})"};
    }
    if (ex.target == "/ilink/bot/sendmessage") {
      std::lock_guard lock(mu);
      replies.push_back(Json::parse(ex.body)["msg"]["item_list"][0]["text_item"]["text"]);
      return {200, R"({"ret":0})"};
    }
    std::lock_guard lock(mu);
    if (inbox.empty()) return {200, "{}", "application/json", 100ms};
    Json msg = {{"from_user_id", "wx_user"}, {"message_type", 1}, {"context_token", "ctx"},
                {"item_list", {{{"type", 1}, {"text_item", {{"text", inbox.front()}}}}}}};
    inbox.pop_front();
    return {200, Json{{"msgs", {msg}}}.dump()};
  }};

  void say(const std::string& text) {
    std::lock_guard lock(mu);
    inbox.push_back(text);
  }
  // Waits until `n` replies arrived; answers all so far.
  std::vector<std::string> replies_after(size_t n) {
    testkit::eventually([&] {
      std::lock_guard lock(mu);
      return replies.size() >= n;
    }, 20s);
    std::lock_guard lock(mu);
    return replies;
  }
};

TEST(BotsThroughTheProgram, QrLoginActivationWorkspaceAndATurn) {
  TempDir root;
  const fs::path work = root.path() / "work";
  const fs::path log = root.path() / "fake-log";
  fs::create_directories(work);
  fs::create_directories(log);
  FakeIlink ilink;
  testkit::write_file(root.path() / "config" / "com.tarnwheel.desktop" / "deployment.json",
                      Json{{"ilinkBaseUrl", ilink.server.url()}}.dump());
  Json run = Json::array({
      Json{{"read", "user"}},
      write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-bot"}}),
      write({{"type", "assistant"},
             {"message", {{"content", Json::array({{{"type", "text"}, {"text", "第一段"}}})}}},
             {"parent_tool_use_id", nullptr}}),
      write({{"type", "assistant"},
             {"message", {{"content", Json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"},
                                                    {"input", {{"command", "ls"}}}}})}}},
             {"parent_tool_use_id", nullptr}}),
      write({{"type", "assistant"},
             {"message", {{"content", Json::array({{{"type", "text"}, {"text", "第二段"}}})}}},
             {"parent_tool_use_id", nullptr}}),
      write({{"type", "result"}, {"subtype", "success"}, {"is_error", false}}),
  });
  std::ofstream(root.path() / "scenario.json") << Json{{"runs", Json::array({run})}}.dump();

  // A session bus of its own, so that the turn's lookup of the desktop's proxy settings
  // meets the settings service's worker threads as on a desktop (the concurrency step runs
  // this turn through the instrumented program).
  PrivateBus bus;
  std::map<std::string, std::string> env{{"FAKE_CLAUDE_SCENARIO", (root.path() / "scenario.json").string()},
                                         {"FAKE_CLAUDE_LOG", log.string()}};
  if (!bus.address().empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  Program program(root.path(), {}, env);
  WsClient ws(program.port(), window_options(program));
  auto ok = [&](const std::string& cmd, const Json& args) { return ws.ok(cmd, args, 30s); };
  ok("set_cli_path", {{"kind", "claude"}, {"value", std::string(TW_SOURCE_DIR) + "/tests/fakes/claude/claude"}});
  Json workspace = ok("open_workspace", {{"path", work.string()}});

  // Login: wait (with the QR text), then confirmed; the bot is bound and polls.
  const std::string bot = ok("create_bot", {{"kind", "wechat"}})["id"];
  EXPECT_TRUE(ok("start_bot_login", {{"id", bot}}).is_null());
  std::vector<std::string> states;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && (states.empty() || states.back() != "confirmed")) {
    auto e = ws.next_event(500ms);
    if (e && (*e)["event"] == "bot/login/" + bot) {
      states.push_back((*e)["payload"]["state"]);
      if (states.size() == 1) { EXPECT_EQ((*e)["payload"]["qr"], "https://qr.test/qr-1"); }
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"wait", "confirmed"}));
  EXPECT_TRUE(ok("list_bots", Json::object())[0]["bound"].get<bool>());

  // A chat: refused until it sends the code; then the workspace; then a turn.
  ilink.say("你好");
  EXPECT_EQ(ilink.replies_after(1).back(), "本会话尚未激活：请发送电脑端机器人设置里显示的 6 位激活码。");
  // The code the dialog shows activates the chat once; the dialog then shows a new one.
  const std::string code = ok("bot_activation_code", {{"id", bot}})["code"];
  ASSERT_EQ(code.size(), 6u);
  ilink.say(code);
  EXPECT_EQ(ilink.replies_after(2).back().rfind("微信 ClawBot 已激活。", 0), 0u) << ilink.replies_after(2).back();
  EXPECT_NE(ok("bot_activation_code", {{"id", bot}})["code"], code);
  ilink.say("/工作区");
  EXPECT_EQ(ilink.replies_after(3).back().rfind("当前工作区：未绑定\n0. 取消\n1. ", 0), 0u);
  ilink.say("1");
  EXPECT_EQ(ilink.replies_after(4).back(), "已切换到工作区 " + workspace["name"].get<std::string>() + "。");
  ilink.say("列出文件");
  const auto replies = ilink.replies_after(6);
  ASSERT_GE(replies.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(replies.begin() + 4, replies.begin() + 6),
            (std::vector<std::string>{"第一段", "第二段"}));

  // The chat's task is an ordinary task, named by the first message, run in bypass mode.
  Json tasks = ok("list_tasks", {{"workspaceId", workspace["id"]}});
  ASSERT_TRUE(tasks.is_array());
  bool found = false;
  for (const auto& t : tasks) {
    if (t["title"] == "列出文件") {
      found = true;
      EXPECT_EQ(t["permission_mode"], "bypassPermissions");
    }
  }
  EXPECT_TRUE(found) << tasks.dump();
  const auto lines = testkit::read_jsonl(log / "stdin.jsonl");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0]["line"].get<std::string>().find("列出文件"), std::string::npos);
}

// The real pinned Claude Code asks a question (AskUserQuestion, offered by the loopback
// model); the chat shows it numbered, and the number typed there reaches the CLI in the
// form it reads: the model's next request carries the answer as the tool's result.
TEST(BotsThroughTheProgram, AWechatAnswerToARealClaudeQuestionReachesTheModel) {
  const fs::path cli = real_claude_cli();
  if (cli.empty()) GTEST_SKIP() << kPeersMissing;
  TempDir root;
  const fs::path work = root.path() / "work";
  fs::create_directories(work);
  FakeIlink ilink;
  testkit::write_file(root.path() / "config" / "com.tarnwheel.desktop" / "deployment.json",
                      Json{{"ilinkBaseUrl", ilink.server.url()}}.dump());
  FakeModel model(root.path() / "api.log");
  Program program(root.path(), {}, real_claude_env(model, root.path() / "tmp"));
  WsClient ws(program.port(), window_options(program));
  auto ok = [&](const std::string& cmd, const Json& args) { return ws.ok(cmd, args, 30s); };
  ok("set_cli_path", {{"kind", "claude"}, {"value", cli.string()}});
  ok("open_workspace", {{"path", work.string()}});
  const std::string bot = ok("create_bot", {{"kind", "wechat"}})["id"];
  ok("start_bot_login", {{"id", bot}});
  ASSERT_TRUE(testkit::eventually([&] { return ok("list_bots", Json::object())[0]["bound"].get<bool>(); }, 20s));

  ilink.say(ok("bot_activation_code", {{"id", bot}})["code"]);
  ilink.replies_after(1);
  ilink.say("/工作区");
  ilink.replies_after(2);
  ilink.say("1");
  ilink.replies_after(3);
  ilink.say("ASK_USER please");
  auto asked = ilink.replies_after(4);
  ASSERT_GE(asked.size(), 4u) << program.stderr_text() << model.log();
  EXPECT_EQ(asked[3], "❓ Which colour?\n1. Red — warm\n2. Blue — cool\n回复数字选择。");
  ilink.say("2");
  const bool answered = testkit::eventually([&] {
    for (const Json& r : testkit::read_jsonl(root.path() / "api.log")) {
      if (r.value("tool_result_text", "").find(R"(Your questions have been answered: "Which colour?"="Blue")") !=
          std::string::npos)
        return true;
    }
    return false;
  }, 90s);
  EXPECT_TRUE(answered) << model.log() << program.stderr_text();
  // The turn goes on from the answer: the model's closing words reach the chat.
  auto replies = ilink.replies_after(5);
  ASSERT_GE(replies.size(), 5u);
  EXPECT_EQ(replies[4], "Tool finished.");
}

// The same through a Feishu chat, whose long connection carries the messages and whose
// open API takes the replies.
TEST(BotsThroughTheProgram, AFeishuAnswerToARealClaudeQuestionReachesTheModel) {
  const fs::path cli = real_claude_cli();
  if (cli.empty()) GTEST_SKIP() << kPeersMissing;
  TempDir root;
  const fs::path work = root.path() / "work";
  fs::create_directories(work);
  testkit::FeishuStandIn feishu{testkit::FeishuStandIn::Conversation{}};
  testkit::FakeHttpServer accounts([](const HttpExchange& ex) -> HttpReply {
    if (ex.body.find("action=begin") != std::string::npos) {
      return {200, R"({"verification_uri_complete":"https://accounts.test/v?c=1","device_code":"dc","interval":1,"expires_in":60})"};
    }
    return {200, R"({"client_id":"cli_answers","client_secret":"secret"})"};
  });
  testkit::write_file(root.path() / "config" / "com.tarnwheel.desktop" / "deployment.json",
                      Json{{"feishuAccountsUrl", accounts.url()}, {"feishuOpenUrl", feishu.open_url()}}.dump());
  FakeModel model(root.path() / "api.log");
  Program program(root.path(), {}, real_claude_env(model, root.path() / "tmp"));
  WsClient ws(program.port(), window_options(program));
  auto ok = [&](const std::string& cmd, const Json& args) { return ws.ok(cmd, args, 30s); };
  ok("set_cli_path", {{"kind", "claude"}, {"value", cli.string()}});
  ok("open_workspace", {{"path", work.string()}});
  const std::string bot = ok("create_bot", {{"kind", "feishu"}})["id"];
  ok("start_bot_login", {{"id", bot}});
  ASSERT_TRUE(testkit::eventually([&] { return feishu.open() == 1; }, 30s)) << program.stderr_text();
  auto replies_after = [&](size_t n) {
    testkit::eventually([&] { return feishu.replies().size() >= n; }, 90s);
    return feishu.replies();
  };

  feishu.say(ok("bot_activation_code", {{"id", bot}})["code"]);
  replies_after(1);
  feishu.say("/工作区");
  replies_after(2);
  feishu.say("1");
  replies_after(3);
  feishu.say("ASK_USER please");
  auto asked = replies_after(4);
  ASSERT_GE(asked.size(), 4u) << program.stderr_text() << model.log();
  EXPECT_EQ(asked[3], "❓ Which colour?\n1. Red — warm\n2. Blue — cool\n回复数字选择。");
  feishu.say("1");
  const bool answered = testkit::eventually([&] {
    for (const Json& r : testkit::read_jsonl(root.path() / "api.log")) {
      if (r.value("tool_result_text", "").find(R"(Your questions have been answered: "Which colour?"="Red")") !=
          std::string::npos)
        return true;
    }
    return false;
  }, 90s);
  EXPECT_TRUE(answered) << model.log() << program.stderr_text();
  auto replies = replies_after(5);
  ASSERT_GE(replies.size(), 5u);
  EXPECT_EQ(replies[4], "Tool finished.");
}

// Ends the program and tells whether it ended by its own hand (not by a crash).
bool ended_cleanly(Program& program) {
  const int status = program.terminate();
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(BotsThroughTheProgram, FeishuSurvivesDropsEnablingAndARestart) {
  TempDir root;
  // The room's own test drops abruptly too; here each of those would cost a real back-off.
  testkit::FeishuStandIn feishu(1, false);
  testkit::FakeHttpServer accounts([](const HttpExchange& ex) -> HttpReply {
    if (ex.body.find("action=begin") != std::string::npos) {
      return {200, R"({"verification_uri_complete":"https://accounts.test/v?c=1","device_code":"dc","interval":1,"expires_in":60})"};
    }
    return {200, R"({"client_id":"cli_stress","client_secret":"secret"})"};
  });
  testkit::write_file(root.path() / "config" / "com.tarnwheel.desktop" / "deployment.json",
                      Json{{"feishuAccountsUrl", accounts.url()}, {"feishuOpenUrl", feishu.open_url()}}.dump());
  std::string bot;
  {
    Program program(root.path());
    WsClient ws(program.port(), window_options(program));
    auto ok = [&](const std::string& cmd, const Json& args) { return ws.ok(cmd, args, 30s); };
    bot = ok("create_bot", {{"kind", "feishu"}})["id"];
    ok("start_bot_login", {{"id", bot}});
    ASSERT_TRUE(testkit::eventually([&] { return feishu.open() == 1; }, 30s)) << program.stderr_text();

    // Enabling the bot its login started restarts it on one connection.
    ok("set_bot_enabled", {{"id", bot}, {"enabled", true}});
    ASSERT_TRUE(testkit::eventually([&] { return feishu.connections() >= 2 && feishu.open() == 1; }, 20s));
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(feishu.open(), 1);
    }

    // The ThreadSanitizer run asks for fewer: the instrumented program is several times
    // slower, and the room's own drop test makes its hundreds there.
    const char* asked = std::getenv("TW_FEISHU_DROPS");
    const int drops = asked ? std::max(1, std::atoi(asked)) : 200;
    feishu.set_dropping(true);
    ASSERT_TRUE(testkit::eventually([&] { return feishu.drops() >= drops || program.wait_for_exit(0ms); }, 200s))
        << feishu.drops() << "\n" << program.stderr_text();
    feishu.set_dropping(false);
    ASSERT_FALSE(program.wait_for_exit(0ms)) << program.stderr_text();
    // The reconnect after the last drop may already be open by now: connected again is the
    // point, not a connection counted after this line.
    ASSERT_TRUE(testkit::eventually([&] { return feishu.open() == 1; }, 30s))
        << feishu.connections() << " connections, " << feishu.drops() << " drops\n" << program.stderr_text();
    EXPECT_TRUE(testkit::eventually([&] { return ok("bot_connection_states", Json::object())[bot] == "connected"; }, 10s));
    EXPECT_TRUE(ended_cleanly(program)) << program.stderr_text();
  }
  // A plain restart with the bound bot connects it again.
  EXPECT_TRUE(testkit::eventually([&] { return feishu.open() == 0; }, 10s));
  const int before = feishu.connections();
  Program program(root.path());
  EXPECT_TRUE(testkit::eventually([&] { return feishu.connections() > before && feishu.open() == 1; }, 30s));
  EXPECT_TRUE(ended_cleanly(program)) << program.stderr_text();
}

}  // namespace
}  // namespace tw::testing
