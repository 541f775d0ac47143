#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "features/bots/chat.h"
#include "features/bots/chat_texts.h"
#include "features/bots/feishu_connection.h"
#include "features/bots/feishu_rest.h"
#include "store/providers.h"
#include "store/workspaces.h"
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

// A WeChat bot against a loopback iLink that records every reply, and the task paths a
// chat drives, recorded. use_feishu() switches to a Feishu bot against a loopback open
// platform that records its replies the same way.
class ChatTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_{"tw-bot-chat"};
  std::shared_ptr<state::AppState> st_ = testkit::open_state(dir_.path());
  testkit::RecordingSink events_;
  std::mutex mu_;
  std::vector<std::string> replies_;  // texts sent to the chat
  std::vector<std::string> calls_;    // "send 5 text", "answer 5 req {...}", "stop 5"
  std::string send_failure_, answer_failure_;
  FakeHttpServer ilink_{[this](const HttpExchange& ex) {
    if (ex.target == "/ilink/bot/sendmessage") {
      const Json msg = Json::parse(ex.body)["msg"];
      std::lock_guard lock(mu_);
      replies_.push_back(msg["item_list"][0]["text_item"]["text"]);
    }
    return HttpReply{200, "{}"};
  }};
  FakeHttpServer feishu_{[this](const HttpExchange& ex) {
    if (ex.target.rfind("/open-apis/auth", 0) == 0) return HttpReply{200, R"({"code":0,"tenant_access_token":"t"})"};
    if (ex.target.rfind("/open-apis/im/v1/messages", 0) == 0) {
      const Json content = Json::parse(Json::parse(ex.body)["content"].get<std::string>());
      std::lock_guard lock(mu_);
      replies_.push_back(content["text"]);
    }
    return HttpReply{200, R"({"code":0})"};
  }};
  ConnectionStates feishu_states_;
  asio::io_context io_;
  FeishuApi feishu_api_{io_.get_executor(), feishu_.url(), 5s};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<BotManager> m_;
  ChatServices services_;
  std::string bot_;
  const std::string chat_ = "wx_1";
  const std::string reply_to_ = "wx_1\x1f" "ctx-1";

  void SetUp() override {
    BotRuntimeHooks hooks;
    hooks.make_driver = [this](store::BotKind kind, const std::string& id) {
      if (kind == store::BotKind::kFeishu) return make_feishu_driver({&feishu_api_, feishu_.url(), &feishu_states_, nullptr, id});
      return make_wechat_driver({5s, 2s, 10ms});
    };
    m_ = std::make_shared<BotManager>(io_.get_executor(), &events_, st_->db, hooks);
    services_.send_text = [this](int64_t task, std::string text) -> asio::awaitable<void> {
      record("send " + std::to_string(task) + " " + text);
      if (!send_failure_.empty()) throw AppError::io(send_failure_);
      co_return;
    };
    services_.answer_question = [this](int64_t task, std::string req, Json, Json answers) -> asio::awaitable<void> {
      record("answer " + std::to_string(task) + " " + req + " " + answers.dump());
      if (!answer_failure_.empty()) throw AppError::invalid(answer_failure_);
      co_return;
    };
    services_.stop_task = [this](int64_t task) -> asio::awaitable<void> {
      record("stop " + std::to_string(task));
      co_return;
    };
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto c = st_->db->lock();
    bot_ = store::create_bot(*c, store::BotKind::kWechat).id;
    store::set_bot_wechat_credentials(*c, bot_, "tok", ilink_.url(), "b", "u");
  }
  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // The rest of the test talks to a Feishu bot.
  void use_feishu() {
    auto c = st_->db->lock();
    bot_ = store::create_bot(*c, store::BotKind::kFeishu).id;
    store::set_bot_credentials(*c, bot_, store::FeishuCredentials{"cli_app", "secret"});
  }

  void record(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  // The replies sent since the last call (waits for deliveries still under way).
  std::vector<std::string> take_replies(size_t at_least = 0) {
    testkit::eventually([&] {
      std::lock_guard lock(mu_);
      return replies_.size() >= at_least;
    }, 5s);
    std::lock_guard lock(mu_);
    return std::exchange(replies_, {});
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // One chat message, handled to completion; answers the replies it produced.
  std::vector<std::string> say(const std::string& text, const std::string& chat = "") {
    InboundChatMessage msg{chat.empty() ? chat_ : chat, "sender", text, chat.empty() ? reply_to_ : chat + "\x1f", false, true};
    asio::co_spawn(io_, handle_inbound_message(*m_, services_, bot_, msg), asio::use_future).get();
    return take_replies();
  }
  std::string one(const std::string& text) {
    auto r = say(text);
    return r.size() == 1 ? r[0] : "(" + std::to_string(r.size()) + " replies)";
  }
  void activate() { ASSERT_EQ(one(m_->activation_code(bot_)), activation_text(store::BotKind::kWechat)); }
  int64_t add_workspace(const std::string& name) {
    return store::upsert_workspace(*st_->db->lock(), name, (dir_ / name).string(), false).id;
  }
  std::optional<store::BotSession> session() { return store::get_bot_session(*st_->db->lock(), bot_, chat_); }
};

TEST_F(ChatTest, AChatActivatesOnlyWithTheCurrentCode) {
  const std::string code = m_->activation_code(bot_);
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(one("/状态"), kNotActivatedText);
  EXPECT_EQ(one("000000" == code ? "111111" : "000000"), kNotActivatedText);
  EXPECT_FALSE(session().has_value());
  EXPECT_EQ(one(" " + code + " "), activation_text(store::BotKind::kWechat));
  EXPECT_TRUE(session()->activated);
  EXPECT_NE(activation_text(store::BotKind::kWechat).find(bot_help_text()), std::string::npos);
  // Used once: another chat needs the new code.
  EXPECT_NE(m_->activation_code(bot_), code);
  EXPECT_EQ(say(code, "wx_2"), std::vector<std::string>{std::string(kNotActivatedText)});
  EXPECT_EQ(say(m_->activation_code(bot_), "wx_2"), std::vector<std::string>{activation_text(store::BotKind::kWechat)});
  // Activated chats talk normally.
  EXPECT_EQ(one("/帮助"), bot_help_text());
}

// Each bot answers the activating code in its own name, with the help text and the first
// step after it.
TEST_F(ChatTest, EachBotKindActivatesWithItsOwnText) {
  struct Case {
    store::BotKind kind;
    std::string_view first_line;
  };
  for (const Case& c : {Case{store::BotKind::kWechat, "微信 ClawBot 已激活。"}, Case{store::BotKind::kFeishu, "飞书机器人已激活。"}}) {
    SCOPED_TRACE(std::string(c.first_line));
    if (c.kind == store::BotKind::kFeishu) use_feishu();
    const std::string text = activation_text(c.kind);
    EXPECT_EQ(text, std::string(c.first_line) + "\n\n" + bot_help_text() + "\n\n请先用 /工作区 绑定一个工作区。");
    EXPECT_EQ(one(m_->activation_code(bot_)), text);
    EXPECT_TRUE(session()->activated);
  }
  EXPECT_EQ(activation_text(store::BotKind::kFeishu).find("微信"), std::string::npos);
}

// Guessing: five wrong codes lock the chat for the window, the right code included, and
// give the bot a new code; a fresh chat activates with it; the lock and the code both end
// with time.
TEST_F(ChatTest, WrongCodesLockTheChatAndRenewTheCode) {
  auto now = std::chrono::system_clock::now();
  m_->activation_now = [&] { return now; };
  const std::string first = m_->activation_code(bot_);
  const std::string wrong = first == "000000" ? "111111" : "000000";
  for (int i = 0; i < BotManager::kActivationTries - 1; ++i) EXPECT_EQ(one(wrong), kNotActivatedText);
  EXPECT_EQ(m_->activation_code(bot_), first);  // words that are no guess cost nothing either
  EXPECT_EQ(one("你好"), kNotActivatedText);
  EXPECT_EQ(one(wrong), "激活码错误次数过多，请 10 分钟后再试。");
  const std::string second = m_->activation_code(bot_);
  EXPECT_NE(second, first);
  EXPECT_EQ(one(second), "激活码错误次数过多，请 10 分钟后再试。");
  EXPECT_FALSE(session().has_value());
  now += 9min + 1s;
  EXPECT_EQ(one(second), "激活码错误次数过多，请 1 分钟后再试。");
  EXPECT_EQ(say(second, "wx_2"), std::vector<std::string>{activation_text(store::BotKind::kWechat)});
  // The wait over, the chat activates with the code of the moment.
  now += 1min;
  EXPECT_EQ(one(m_->activation_code(bot_)), activation_text(store::BotKind::kWechat));
  // A code nobody used expires and is replaced.
  const std::string unused = m_->activation_code(bot_);
  const auto expires = m_->current_activation_code(bot_).expires_at;
  EXPECT_EQ(expires, now + BotManager::kActivationCodeLife);
  now = expires;
  EXPECT_NE(m_->activation_code(bot_), unused);
  EXPECT_EQ(say(unused, "wx_3"), std::vector<std::string>{std::string(kNotActivatedText)});
}

// Many chats guessing together run into the bot's own bound: then even a chat that has
// not guessed waits.
TEST_F(ChatTest, TheBotBoundStopsGuessingFromManyChats) {
  auto now = std::chrono::system_clock::now();
  m_->activation_now = [&] { return now; };
  const std::string wrong = m_->activation_code(bot_) == "000000" ? "111111" : "000000";
  int locked = 0;
  for (int i = 0; i < BotManager::kActivationBotTries; ++i) {
    const auto r = say(m_->activation_code(bot_) == wrong ? "222222" : wrong, "guess_" + std::to_string(i));
    locked += r == std::vector<std::string>{"激活码错误次数过多，请 10 分钟后再试。"};
  }
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(say(m_->activation_code(bot_), "wx_new"), std::vector<std::string>{"激活码错误次数过多，请 10 分钟后再试。"});
  now += BotManager::kActivationWindow;
  EXPECT_EQ(say(m_->activation_code(bot_), "wx_new"), std::vector<std::string>{activation_text(store::BotKind::kWechat)});
}

// In a group the code lets in the member who sent it; the others are refused until they
// send a code of their own.
TEST_F(ChatTest, GroupActivationBelongsToTheSender) {
  auto say_in_group = [&](const std::string& text, const std::string& sender) {
    InboundChatMessage msg{"oc_group", sender, text, "oc_group", true, true};
    asio::co_spawn(io_, handle_inbound_message(*m_, services_, bot_, msg), asio::use_future).get();
    return take_replies();
  };
  EXPECT_EQ(say_in_group(m_->activation_code(bot_), "ou_alice"), std::vector<std::string>{activation_text(store::BotKind::kWechat)});
  EXPECT_EQ(say_in_group("/帮助", "ou_alice"), std::vector<std::string>{bot_help_text()});
  EXPECT_EQ(say_in_group("/帮助", "ou_bob"), std::vector<std::string>{std::string(kMemberNotActivatedText)});
  EXPECT_EQ(say_in_group(m_->activation_code(bot_), "ou_bob"), std::vector<std::string>{activation_text(store::BotKind::kWechat)});
  EXPECT_EQ(say_in_group("/帮助", "ou_bob"), std::vector<std::string>{bot_help_text()});
}

TEST_F(ChatTest, AdmissionFollowsTheBindingAndTheTurn) {
  activate();
  const std::string need_ws = "请先用 /工作区 绑定一个工作区。";
  for (const char* text : {"1", "hello", "/新建", "/停止", "/HELP"}) EXPECT_EQ(one(text), need_ws) << text;
  EXPECT_EQ(one("/状态"), "工作区: 未绑定\n供应商: Claude OAuth\n模型: —\n———\n任务: 无\n状态: 草稿");
  EXPECT_EQ(one("/工作区"), "还没有工作区，请先在电脑端添加。");

  const int64_t alpha = add_workspace("alpha");
  add_workspace("beta");  // opened last: listed first
  EXPECT_EQ(one("/项目 ignored"), "当前工作区：未绑定\n0. 取消\n1. beta\n2. alpha\n回复数字选择，0 取消。");
  EXPECT_EQ(one("9"), "无效选择，请回复列表中的数字。");
  EXPECT_EQ(one("2,1"), "已切换到工作区 alpha。");
  ASSERT_TRUE(session()->current_task_id);
  const int64_t task = *session()->current_task_id;
  EXPECT_EQ(session()->current_workspace_id, alpha);
  EXPECT_EQ(m_->sessions().owner_of_task(task), (TaskOwner{bot_, chat_}));
  const store::Task t = store::get_task(*st_->db->lock(), task);
  EXPECT_EQ(t.title, "微信任务");
  EXPECT_EQ(t.permission_mode, store::PermissionMode::kBypassPermissions);
  auto created = events_.snapshot();
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(created.back().name, "task/created");
  EXPECT_EQ(created.back().payload, (Json{{"taskId", task}, {"workspaceId", alpha}}));

  EXPECT_EQ(one("/HELP"), "未知命令，发送 /帮助 查看。");
  EXPECT_EQ(one("/ 帮助"), "未知命令，发送 /帮助 查看。");
  EXPECT_EQ(one("3"), "请先用命令(如 /模型)进入选择，再回数字。");

  // A plain message: names the task, records the reply target, hands the text on.
  const std::string long_text = "  请帮我检查这个仓库里所有的单元测试是否都能通过并且修复失败的那些用例吧谢谢  ";
  EXPECT_TRUE(say(long_text).empty());
  EXPECT_EQ(take_calls(), std::vector<std::string>{"send " + std::to_string(task) + " " + store::trim_unicode(long_text)});
  EXPECT_EQ(store::get_task(*st_->db->lock(), task).title, "请帮我检查这个仓库里所有的单元测试是否都能通过并且修复失败的");
  EXPECT_EQ(session()->last_context_token, reply_to_);
  EXPECT_EQ(events_.snapshot().back().name, "bot/user_message");
  EXPECT_EQ(m_->get_turn_state(task), 1);

  EXPECT_EQ(one("再来一条"), "当前任务正在运行，稍后再试，或使用 /停止 停止当前任务。");
  EXPECT_EQ(one("/新建"), "当前任务正在运行，稍后再试，或使用 /停止 停止当前任务。");
  EXPECT_NE(one("/status").find("状态: 草稿"), std::string::npos);  // no agent session yet
  EXPECT_EQ(one("/停止"), "已停止当前任务。");
  EXPECT_EQ(take_calls(), std::vector<std::string>{"stop " + std::to_string(task)});
  EXPECT_EQ(m_->get_turn_state(task), 0);

  // A failed send leaves no turn running.
  send_failure_ = "agent missing";
  EXPECT_EQ(one("again"), "发送失败：io error: agent missing");
  EXPECT_EQ(m_->get_turn_state(task), 0);
  EXPECT_EQ(store::get_task(*st_->db->lock(), task).title, "请帮我检查这个仓库里所有的单元测试是否都能通过并且修复失败的");

  // "/新建" replaces the unused task (deleted) by a fresh one.
  EXPECT_EQ(one("/新建"), "已开始新任务，发送你的需求开始。");
  const int64_t fresh = *session()->current_task_id;
  EXPECT_NE(fresh, task);
  EXPECT_THROW(store::get_task(*st_->db->lock(), task), AppError);
  EXPECT_EQ(m_->sessions().owner_of_task(task), std::nullopt);
}

TEST_F(ChatTest, MenusChangeTheTaskAndTheReplyMode) {
  activate();
  add_workspace("alpha");
  EXPECT_EQ(one("/思考"), "请先用 /工作区 绑定一个工作区。");
  one("/工作区");
  one("1");
  const int64_t task = *session()->current_task_id;
  const std::string effort(store::to_wire(store::get_task(*st_->db->lock(), task).effort));
  EXPECT_EQ(one("/思考"), "当前思考级别：" + effort +
                             "\n0. 取消\n1. low\n2. medium\n3. high\n4. xhigh\n5. max\n6. ultracode\n回复数字选择，0 取消。");
  EXPECT_EQ(one("3"), "已切换思考级别为 high。");
  EXPECT_EQ(store::get_task(*st_->db->lock(), task).effort, store::Effort::kHigh);
  std::vector<std::string> providers = {"Claude OAuth"};
  for (const auto& p : store::load_model_providers(*st_->db->lock())) {
    if (p.enabled) providers.push_back(p.name);
  }
  EXPECT_EQ(one("/模型"), numbered_menu("当前模型：opus", providers));
  EXPECT_EQ(one("1"), "Claude OAuth 选择模型\n0. 取消\n1. opus\n2. sonnet\n3. haiku\n回复数字选择，0 取消。");
  EXPECT_EQ(one("3"), "已切换模型为 haiku。");
  const store::Task t = store::get_task(*st_->db->lock(), task);
  EXPECT_EQ(t.model, store::Model::kHaiku);
  EXPECT_EQ(t.effort, store::Effort::kHigh);
  EXPECT_EQ(one("/回复"), "当前回复模式：标准回复\n0. 取消\n1. 标准回复（只发正文、异常、需要你确认的问题）\n2. 完整回复（额外显示工具调用）\n回复数字选择，0 取消。");
  EXPECT_EQ(one("0"), "已取消。");
  EXPECT_EQ(one("2"), "请先用命令(如 /模型)进入选择，再回数字。");
  one("/回复");
  EXPECT_EQ(one("2"), "已切换回复模式为 完整回复。");
  EXPECT_EQ(store::get_bot_session_granularity(*st_->db->lock(), bot_, chat_), store::ReplyGranularity::kFull);
  EXPECT_EQ(one("/模式"), bot_mode_text());
}

TEST_F(ChatTest, AgentOutputReachesTheChatInOrder) {
  activate();
  add_workspace("alpha");
  one("/工作区");
  one("1");
  say("go");
  const int64_t task = *session()->current_task_id;
  take_calls();
  using namespace session::ev;
  using session::DisplayEvent;
  const std::vector<DisplayEvent> turn = {
      AssistantDelta{"第一段", std::nullopt}, AssistantDelta{"文字。", std::nullopt},
      ToolUse{"t1", "Bash", Json{{"command", std::string(100, 'x')}}, std::nullopt},
      ToolResult{"t1", "ok", false, std::nullopt},
      ToolUse{"t2", "Read", Json{{"file_path", "/a/b.txt"}}, std::nullopt},
      ToolResult{"t2", "ok", false, std::nullopt},
      AssistantText{" \n ", std::nullopt}, AssistantText{"第二段", std::nullopt},
      Result{true},
  };
  // Standard replies: whole passages only.
  for (const auto& e : turn) bot_on_task_event(*m_, task, e);
  EXPECT_EQ(take_replies(3), (std::vector<std::string>{"第一段文字。", "第二段", "⚠️ 任务出错。"}));
  EXPECT_EQ(m_->get_turn_state(task), 0);
  // Full replies: the tool lines in between, in event order.
  store::set_bot_session_granularity(*st_->db->lock(), bot_, chat_, store::ReplyGranularity::kFull);
  for (const auto& e : turn) bot_on_task_event(*m_, task, e);
  EXPECT_EQ(take_replies(7), (std::vector<std::string>{"第一段文字。", "🔧 调用 Bash：" + std::string(40, 'x') + "…", "完成。",
                                                       "🔧 调用 Read：/a/b.txt", "完成。", "第二段", "⚠️ 任务出错。"}));
  // Tasks no chat owns are left alone.
  bot_on_task_event(*m_, task + 100, AssistantText{"x", std::nullopt});
  bot_on_task_event(*m_, task + 100, Result{false});
  EXPECT_TRUE(take_replies().empty());
}

TEST_F(ChatTest, NumberedAnswersGoThroughTheRespondCore) {
  activate();
  add_workspace("alpha");
  one("/工作区");
  one("1");
  say("go");
  const int64_t task = *session()->current_task_id;
  take_calls();
  const Json options = Json::array({{{"label", "A"}}, {{"label", "B"}, {"description", "the second"}}, {{"label", "C"}}});
  const Json single = Json::array({{{"question", "Which?"}, {"header", "H"}, {"options", options}}});
  bot_on_task_event(*m_, task, session::ev::AskUserQuestion{"req-1", single});
  EXPECT_EQ(take_replies(1), std::vector<std::string>{"❓ Which?\n1. A\n2. B — the second\n3. C\n回复数字选择。"});
  EXPECT_EQ(m_->get_turn_state(task), 2);
  EXPECT_EQ(one("B"), "请先回答上面的问题（回数字），或 /停止。");
  EXPECT_EQ(one("4"), "无效选择：选项 4 越界");
  EXPECT_EQ(one("0"), "无效选择：选项 0 越界");
  answer_failure_ = "no such request";
  EXPECT_EQ(one("2"), "回答失败：invalid input: no such request");
  EXPECT_EQ(m_->get_turn_state(task), 2);  // still waiting
  answer_failure_.clear();
  take_calls();
  EXPECT_TRUE(say("2").empty());
  EXPECT_EQ(take_calls(), std::vector<std::string>{"answer " + std::to_string(task) + R"( req-1 {"Which?":"B"})"});
  EXPECT_EQ(m_->get_turn_state(task), 1);

  Json multi = single;
  multi[0]["multiSelect"] = true;
  bot_on_task_event(*m_, task, session::ev::AskUserQuestion{"req-2", multi});
  take_replies(1);
  EXPECT_TRUE(say("3,1").empty());
  EXPECT_EQ(take_calls(), std::vector<std::string>{"answer " + std::to_string(task) + R"( req-2 {"Which?":["C","A"]})"});

  Json two = Json::array({single[0], single[0]});
  bot_on_task_event(*m_, task, session::ev::AskUserQuestion{"req-3", two});
  EXPECT_EQ(take_replies(1).size(), 1u);
  EXPECT_EQ(one("1"), "这个问题包含多项，暂请在电脑端 GUI 作答。");
  EXPECT_TRUE(take_calls().empty());

  struct Case {
    const char* name;
    Json question;
    std::vector<uint64_t> numbers;
    std::string expect;  // the answers, or the reason
  };
  const Case cases[] = {
      {"neither text nor header", {{"options", options}}, {1}, "question 缺 header"},
      {"the text is the key", {{"question", "Q?"}, {"header", "H"}, {"options", options}}, {2}, R"({"Q?":"B"})"},
      {"a text that is no string", {{"question", 7}, {"header", "H"}, {"options", options}}, {1}, R"({"H":"A"})"},
      {"no options", {{"header", "H"}}, {1}, "question 缺 options"},
      {"label not text", {{"header", "H"}, {"options", Json::array({{{"label", 3}}})}}, {1}, "选项 1 越界"},
      {"nothing chosen", {{"header", "H"}, {"options", options}}, {}, "未选择"},
      {"multi, empty", {{"header", "H"}, {"options", options}, {"multiSelect", true}}, {}, R"({"H":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      got = answers_for(c.question, c.numbers).dump();
    } catch (const AppError& e) {
      got = e.text();
    }
    EXPECT_EQ(got, c.expect);
  }
}

}  // namespace
}  // namespace tw::bots
