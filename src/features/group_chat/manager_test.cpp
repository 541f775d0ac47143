// The manager on a real store and a real runtime, with the task paths replaced by
// recorders: the observer's merging and holding back, whole rounds with relays, stops,
// handovers, automatic approval, failures, and the commands.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "dispatch/app.h"
#include "features/group_chat/manager.h"
#include "store/providers.h"
#include "store/test_support.h"
#include "store/workspaces.h"
#include "support/family_settings.h"
#include "support/testkit.h"

namespace tw::group_chat {
namespace {

using Json = nlohmann::json;
namespace ev = session::ev;
using namespace std::chrono_literals;

// ---- pure pieces ------------------------------------------------------------------------

TEST(HoldBack, DrainReleasesAtFortyMilliseconds) {
  MonoTime t0{};
  std::unordered_map<int64_t, std::deque<PendingGroupEvent>> pending;
  pending[1].push_back({ev::AssistantText{"a", std::nullopt}, t0});
  pending[1].push_back({ev::Thinking{"b", std::nullopt}, t0 + 5ms});
  auto early = drain_due_group_events(pending, t0 + 39'999'999ns);
  EXPECT_TRUE(early.empty());
  auto due = drain_due_group_events(pending, t0 + 40ms);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(std::get<ev::AssistantText>(due[0].second).text, "a");
  EXPECT_EQ(pending.at(1).size(), 1u);
  EXPECT_EQ(drain_due_group_events(pending, t0 + 45ms).size(), 1u);
  EXPECT_TRUE(pending.empty());
}

TEST(Segments, ToolResultsAndTrimming) {
  std::vector<store::GroupSegment> s;
  append_segment_event(s, ev::AssistantDelta{"  hi", std::nullopt});
  append_segment_event(s, ev::AssistantText{" there ", std::nullopt});
  append_segment_event(s, ev::ToolUse{"t1", "Bash", Json{{"cmd", "ls"}}, std::nullopt});
  append_segment_event(s, ev::ToolUse{"t1", "Bash", Json::object(), std::nullopt});
  append_segment_event(s, ev::ToolResult{"t1", std::string(10001, 'x'), true, std::nullopt});
  append_segment_event(s, ev::ToolResult{"nope", "r", false, std::nullopt});
  append_segment_event(s, ev::AssistantDelta{"\n", std::nullopt});
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[1].status, "running");  // the earlier segment of the same id is left alone
  EXPECT_EQ(s[2].status, "err");
  EXPECT_TRUE(s[2].is_error);
  EXPECT_EQ(*s[2].result, std::string(10000, 'x') + "…(截断)");
  std::string cjk;
  for (int i = 0; i < 10000; ++i) cjk += "字";
  append_segment_event(s, ev::ToolResult{"t1", cjk, false, std::nullopt});
  EXPECT_EQ(s[2].result->size(), 30000u);
  trim_segments(s);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].text, "hi there ");
}

// A member's settings as its family reads them, the family's settings as set-up registers them.
const driver::FamilySettings* family_of(store::CliKind kind) {
  for (const auto& [family, settings] : testkit::all_family_settings()) {
    if (family == kind) return settings.get();
  }
  return nullptr;
}
store::NewTaskConfig config_of(const store::GroupMember& m) { return member_task_config(m, family_of(m.cli_kind)); }

TEST(MemberConfig, PerFamily) {
  auto member = [](store::CliKind k, std::string model, std::string effort, std::string provider, std::string perm) {
    store::GroupMember m;
    m.cli_kind = k;
    m.model = std::move(model);
    m.effort = std::move(effort);
    m.provider_id = std::move(provider);
    m.permission_mode = std::move(perm);
    return m;
  };
  using store::CliKind;
  auto c = config_of(member(CliKind::kClaude, "gpt-x", "low", "p", "plan"));
  EXPECT_EQ(c.model, store::Model::kOpus);
  EXPECT_EQ(c.effort, store::Effort::kLow);
  EXPECT_EQ(c.permission_mode, store::PermissionMode::kPlan);
  EXPECT_EQ(c.provider_id, std::optional<std::string>("p"));
  EXPECT_EQ(c.provider_model, std::optional<std::string>("gpt-x"));
  c = config_of(member(CliKind::kCodex, "", "high", "", "plan"));
  EXPECT_EQ(c.codex_approval, store::CodexApproval::kAuto);
  EXPECT_EQ(c.codex_effort, store::CodexEffort::kHigh);
  EXPECT_EQ(c.codex_model, std::nullopt);
  EXPECT_EQ(c.permission_mode, store::PermissionMode::kDefault);
  c = config_of(member(CliKind::kOpencode, "m", "xhigh", "p", "acceptEdits"));
  EXPECT_EQ(c.opencode_permission, std::nullopt);
  EXPECT_EQ(c.opencode_effort, store::OpencodeEffort::kXhigh);
  EXPECT_EQ(c.opencode_provider_model, std::optional<std::string>("m"));
  c = config_of(member(CliKind::kKimi, "k3", "high", "p", "yolo"));
  EXPECT_EQ(c.kimi_model, std::optional<std::string>("provider:p:k3"));
  EXPECT_EQ(c.kimi_mode, std::optional<std::string>("yolo"));
  EXPECT_EQ(config_of(member(CliKind::kKimi, "k3", "", "", "x")).kimi_model, std::optional<std::string>("k3"));
  c = config_of(member(CliKind::kQoder, "lite", "huge", "p", "nonsense"));
  EXPECT_EQ(c.qoder_model, std::optional<std::string>("lite"));
  EXPECT_EQ(c.qoder_permission, std::optional(store::PermissionMode::kDefault));
  EXPECT_EQ(c.qoder_effort, std::nullopt);
  EXPECT_EQ(c.provider_id, std::nullopt);
  EXPECT_EQ(config_of(member(CliKind::kHermes, "m", "", "p", "")).hermes_model, std::optional<std::string>("p/m"));
  // Pi launches from its own pair, which it takes whole or not at all.
  c = config_of(member(CliKind::kPi, "m", "", "p", ""));
  EXPECT_EQ(c.pi_provider, std::optional<std::string>("p"));
  EXPECT_EQ(c.pi_model, std::optional<std::string>("m"));
  EXPECT_EQ(c.provider_id, std::optional<std::string>("p"));
  EXPECT_EQ(config_of(member(CliKind::kPi, "", "", "p", "")).pi_provider, std::nullopt);
}

TEST(MemberConfig, PiPairOnTheHiddenTask) {
  testkit::TempDir dir;
  auto st = testkit::open_state(dir.path());
  auto conn = st->db->lock();
  int64_t ws = store::upsert_workspace(*conn, "w", "/w", false).id;
  store::GroupMember m;
  m.cli_kind = store::CliKind::kPi;
  m.provider_id = "prov-1";
  m.model = "qwen";
  store::Task t = store::create_task_with_config(*conn, ws, "群聊:t:Pi", config_of(m));
  EXPECT_EQ(t.pi_provider, std::optional<std::string>("prov-1"));
  EXPECT_EQ(t.pi_model, std::optional<std::string>("qwen"));
  m.model = "qwen-max";
  apply_member_config(*conn, t.id, m, family_of(m.cli_kind));
  EXPECT_EQ(store::get_task(*conn, t.id).pi_model, std::optional<std::string>("qwen-max"));
  m.provider_id.clear();
  apply_member_config(*conn, t.id, m, family_of(m.cli_kind));
  t = store::get_task(*conn, t.id);
  EXPECT_EQ(t.pi_provider, std::nullopt);
  EXPECT_EQ(t.pi_model, std::nullopt);
}

TEST(Digest, BytesOfAPrompt) {
  DigestInput in;
  in.member_name = "Anna";
  in.roster_names = {"Anna", "Bob"};
  in.persona = "审查";
  in.handover_summary = "结论";
  in.member_id = "a";
  in.names_by_id = {{"a", "Anna"}, {"b", "Bob"}};
  auto msg = [](store::GroupAuthorKind k, std::optional<std::string> author, std::string content) {
    store::GroupMessage m;
    m.author_kind = k;
    m.author_member_id = std::move(author);
    m.content = std::move(content);
    return m;
  };
  in.messages = {msg(store::GroupAuthorKind::kUser, std::nullopt, std::string(4000, 'u')),
                 msg(store::GroupAuthorKind::kMember, "a", "mine"),
                 msg(store::GroupAuthorKind::kMember, "b", std::string(4001, 'b')),
                 msg(store::GroupAuthorKind::kMember, "gone", "x"),
                 msg(store::GroupAuthorKind::kSystem, std::nullopt, "n")};
  std::string p = build_group_digest(in);
  const std::string expect =
      "你是群聊中的成员「Anna」。你的人设与职责:审查\n"
      "群聊规则:多个 AI 成员与用户共处一个群,新消息会以「[群聊新消息]」区块增量转发给你;你的回复将以你的名义发到群里;需要其他成员协作时,"
      "在回复中写 @成员名(精确名称,后跟空格或标点)唤起对方。注意:@ 会唤起对方发言并可能触发连锁接力,仅在确实需要对方接着行动时才 @;"
      "单纯回应、致谢、引用或提及某人时请直接写名字、不要加 @,以免无谓的来回循环。\n\n"
      "本群成员:Anna、Bob\n(需要其他成员协作时,@ 后必须使用上面的精确全名。)\n\n"
      "[前任交接摘要]\n结论\n[/前任交接摘要]\n\n"
      "[群聊新消息]\n用户: " + std::string(4000, 'u') + "\nBob: " + std::string(4000, 'b') +
      "\n……(发言过长已截断,完整内容在群转录中;若涉及文件改动请直接读取相关文件)\n未知成员: x\n系统: n\n[/群聊新消息]\n\n"
      "请以成员「Anna」的身份处理上述群聊中与你相关的最新消息(尤其是 @你 的内容)。\n"
      "协作提醒:@成员名 会唤起对方发言并可能触发连锁接力;仅在确实需要对方接着行动时才 @。若只是回应、致谢、引用,或向对方告知结果而无需其进一步动作,"
      "请直接写其名字、不要加 @,以免无谓唤起与来回循环。";
  EXPECT_EQ(p, expect);
  DigestInput own;
  own.member_name = "Anna";
  own.member_id = "a";
  own.messages = {msg(store::GroupAuthorKind::kMember, "a", "mine")};
  EXPECT_EQ(build_group_digest(own).find("[群聊新消息]"), std::string::npos);
  std::string cjk;
  for (int i = 0; i < 4000; ++i) cjk += "字";
  own.messages = {msg(store::GroupAuthorKind::kUser, std::nullopt, cjk)};
  EXPECT_EQ(build_group_digest(own).find("截断"), std::string::npos);
}

// ---- the manager in motion --------------------------------------------------------------

struct Sent {
  int64_t task;
  std::string prompt;
  int commits = 0;  // the store's commits when the prompt went out
};

int count_commit(void* counter) {
  ++*static_cast<std::atomic<int>*>(counter);
  return 0;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = testkit::open_state(dir_.path());
    runner_.app().manage(st_);
    GroupChatServices services;
    services.send = [this](int64_t task, std::string prompt) -> boost::asio::awaitable<void> {
      // As a driver's send does, the task is read first.
      (void)store::get_task(*st_->db->lock(), task);
      {
        std::lock_guard lock(mu_);
        sent_.push_back({task, prompt, commits_.load()});
      }
      if (end_before_failing_) {
        // As a driver does that fails before its process runs: the turn ends, then the send throws.
        if (!note_.empty()) gm_->on_task_event(task, session::ev::SystemNote{note_, std::string("error")});
        gm_->on_task_event(task, session::ev::Result{true});
      }
      if (fail_sends_) throw AppError::invalid("请先为 Pi 选择 TarnWheel「供应商设置」中的供应商和模型");
      co_return;
    };
    services.allow_permission = [this](int64_t task, std::string request) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mu_);
      allowed_.push_back(std::to_string(task) + ":" + request);
      co_return;
    };
    services.stop_task = [this](int64_t task) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mu_);
      stopped_.push_back(task);
      co_return;
    };
    services.start_afresh = [this](int64_t task) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mu_);
      afresh_.push_back({task, sent_.size()});
      co_return;
    };
    testkit::register_all_family_settings(runner_.app());
    gm_ = std::make_shared<GroupChatManager>(st_->db, &runner_.app(), services, [this] { return now_.load(); });
    runner_.app().manage(gm_);
    register_commands(runner_.dispatcher());
    register_member_commands(runner_.dispatcher());
    auto c = st_->db->lock();
    ws_ = store::upsert_workspace(*c, "w", "/w", false).id;
  }
  void TearDown() override { runner_.stop(); }

  std::string member(const std::string& name) {
    Json m = runner_.ok("create_group_member", {{"name", name}, {"description", name + " persona"}, {"cliKind", "claude"},
                                                {"model", ""}, {"effort", ""}, {"providerId", ""},
                                                {"permissionMode", "default"}, {"avatarEmoji", ""}});
    return m["id"];
  }
  int64_t chat(const std::vector<std::string>& ids) {
    return runner_.ok("create_group_chat", {{"workspaceId", ws_}, {"title", "team"}, {"memberIds", ids}})["id"];
  }
  size_t sent_count() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  Sent sent(size_t i) {
    std::lock_guard lock(mu_);
    return sent_.at(i);
  }
  bool wait_sent(size_t n) { return testkit::eventually([&] { return sent_count() >= n; }, 5s); }
  Json status(int64_t g) { return runner_.ok("get_group_chat", {{"groupId", g}})["status"]; }
  std::vector<Json> transcript(int64_t g) {
    Json t = runner_.ok("get_group_transcript", {{"groupId", g}});
    return {t.begin(), t.end()};
  }
  void say(int64_t task, const std::string& text) {
    gm_->on_task_event(task, ev::AssistantDelta{text, std::nullopt});
  }
  void end(int64_t task, bool error = false) { gm_->on_task_event(task, ev::Result{error}); }
  bool wait_idle(int64_t g) {
    return testkit::eventually([&] { return status(g)["idle"] == true; }, 5s);
  }

  testkit::TempDir dir_;
  testkit::RecordingSink sink_;
  testkit::CommandRunner runner_{sink_};
  std::shared_ptr<state::AppState> st_;
  std::shared_ptr<GroupChatManager> gm_;
  int64_t ws_ = 0;
  std::atomic<MonoTime> now_{MonoTime{} + 1h};
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::vector<std::string> allowed_;
  std::vector<int64_t> stopped_;
  std::vector<std::pair<int64_t, size_t>> afresh_;  // each task started afresh, with the sends before it
  std::atomic<bool> fail_sends_{false};
  std::atomic<bool> end_before_failing_{false};
  std::string note_;
  std::atomic<int> commits_{0};  // counted once a test hooks the connection
};

TEST_F(ManagerTest, ARelayedRound) {
  std::string a = member("Anna"), b = member("Bob");
  int64_t g = chat({a, b});
  Json user = runner_.ok("send_group_message", {{"groupId", g}, {"content", "  hi  "}, {"mentions", {a, a}}, {"mentionAll", false}});
  EXPECT_EQ(user["content"], "hi");
  EXPECT_EQ(user["mentions"], Json::array({a}));
  ASSERT_TRUE(wait_sent(1));
  Sent first = sent(0);
  EXPECT_NE(first.prompt.find("你是群聊中的成员「Anna」。你的人设与职责:Anna persona"), std::string::npos);
  EXPECT_NE(first.prompt.find("[群聊新消息]\n用户: hi\n[/群聊新消息]"), std::string::npos);
  auto task = store::get_task(*st_->db->lock(), first.task);
  EXPECT_EQ(task.title, "群聊:team:Anna");
  EXPECT_EQ(status(g)["running"], Json::array({a}));

  // Anna streams a reply that hands over to Bob.
  for (const char* d : {"Over ", "to ", "@Bob", " now"}) say(first.task, d);
  EXPECT_EQ(sink_.snapshot().size(), 2u);  // the user's message and Anna's placeholder only: text is held
  now_ = now_.load() + 40ms;
  gm_->flush_due_events();
  auto live = sink_.snapshot();
  ASSERT_EQ(live.back().name, "groupchat/" + std::to_string(g));
  EXPECT_EQ(live.back().payload["event"], (Json{{"kind", "assistant_text"}, {"text", "Over to @Bob now"}}));
  end(first.task);
  ASSERT_TRUE(wait_sent(2));
  auto t = transcript(g);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1]["content"], "Over to @Bob now");
  EXPECT_EQ(t[1]["mentions"], Json::array({b}));
  EXPECT_EQ(t[1]["status"], nullptr);
  EXPECT_EQ(t[2]["authorMemberId"], b);
  EXPECT_EQ(t[2]["status"], "running");
  Sent second = sent(1);
  EXPECT_NE(second.prompt.find("Anna: Over to @Bob now"), std::string::npos);
  end(second.task, true);  // Bob's turn fails
  ASSERT_TRUE(wait_idle(g));
  t = transcript(g);
  EXPECT_EQ(t.back()["content"], "成员「Bob」本轮回复失败,已跳过。");
  EXPECT_EQ(t[2]["content"], "(本轮无正文输出)");

  // Anna's next turn has a session: no persona, and only what she has not seen.
  store::set_claude_session_id(*st_->db->lock(), first.task, "s1");
  runner_.ok("send_group_message", {{"groupId", g}, {"content", "again"}, {"mentions", {a}}, {"mentionAll", false}});
  ASSERT_TRUE(wait_sent(3));
  Sent third = sent(2);
  EXPECT_EQ(third.task, first.task);
  EXPECT_EQ(third.prompt.find("你的人设"), std::string::npos);
  EXPECT_EQ(third.prompt.find("用户: hi"), std::string::npos);
  EXPECT_NE(third.prompt.find("用户: again"), std::string::npos);
}

TEST_F(ManagerTest, RelayLimitNoticeOnce) {
  std::string a = member("Anna"), b = member("Bob");
  int64_t g = chat({a, b});
  runner_.ok("update_group_settings", {{"groupId", g}, {"relayLimit", 1}, {"yolo", false}, {"autoCompact", false}, {"compactThreshold", 0.5}});
  runner_.ok("send_group_message", {{"groupId", g}, {"content", "go"}, {"mentions", {a}}, {"mentionAll", false}});
  ASSERT_TRUE(wait_sent(1));
  say(sent(0).task, "@Bob ");
  end(sent(0).task);
  ASSERT_TRUE(wait_sent(2));
  say(sent(1).task, "@Anna ");
  end(sent(1).task);
  ASSERT_TRUE(wait_idle(g));
  int notices = 0;
  for (const auto& m : transcript(g)) notices += m["content"] == "已达接力上限(1),后续 @ 接力已忽略;发送新消息可重新开始。";
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(sent_count(), 2u);
}

TEST_F(ManagerTest, StoppingAMemberClosesItsReplyAndSwallowsItsResult) {
  std::string a = member("Anna"), b = member("Bob");
  int64_t g = chat({a, b});
  runner_.ok("send_group_message", {{"groupId", g}, {"content", "go"}, {"mentions", {a, b}}, {"mentionAll", false}});
  ASSERT_TRUE(wait_sent(1));
  int64_t task = sent(0).task;
  say(task, "  partial  ");
  gm_->on_task_event(task, ev::ToolUse{"t1", "Bash", Json::object(), std::nullopt});
  EXPECT_EQ(runner_.ok("stop_group_member", {{"groupId", g}, {"memberId", a}}), nullptr);
  ASSERT_TRUE(wait_sent(2));  // Bob, next in the batch, starts
  auto t = transcript(g);
  EXPECT_EQ(t[1]["content"], "partial\n\n(已停止)");
  EXPECT_EQ(t[1]["status"], nullptr);
  EXPECT_EQ(t[1]["segments"][1]["status"], "err");
  EXPECT_EQ(t[1]["segments"][1]["result"], "(已停止)");
  EXPECT_EQ(t[1]["segments"][2], (Json{{"kind", "text"}, {"text", "(已停止)"}}));
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lock(mu_);
    return stopped_ == std::vector<int64_t>{task};
  }, 5s));
  end(task);  // the late result of the stopped turn is swallowed
  EXPECT_EQ(transcript(g).size(), 3u);
  EXPECT_EQ(status(g)["running"], Json::array({b}));

  // Stopping the collaboration: Bob's placeholder closes, the runtime freezes.
  runner_.ok("stop_group_collab", {{"groupId", g}});
  EXPECT_EQ(transcript(g)[2]["content"], "(已停止)");
  EXPECT_EQ(status(g), (Json{{"running", Json::array()}, {"waiting", Json::array()}, {"queued", Json::array()}, {"idle", true}}));
}

TEST_F(ManagerTest, HandoverAtThresholdZero) {
  std::string a = member("Anna"), b = member("Bob");
  int64_t g = chat({a, b});
  runner_.ok("update_group_settings", {{"groupId", g}, {"relayLimit", 10}, {"yolo", false}, {"autoCompact", true}, {"compactThreshold", 0.0}});
  runner_.ok("send_group_message", {{"groupId", g}, {"content", "go"}, {"mentions", {a}}, {"mentionAll", false}});
  ASSERT_TRUE(wait_sent(1));
  int64_t task = sent(0).task;
  store::set_claude_session_id(*st_->db->lock(), task, "s1");
  say(task, "answer for @Bob");
  end(task);
  ASSERT_TRUE(wait_sent(2));
  EXPECT_EQ(sent(1).task, task);
  EXPECT_EQ(sent(1).prompt, kHandoverRequest);
  EXPECT_EQ(status(g)["running"], Json::array({a}));  // Bob waits for the summary turn
  say(task, "  my summary ");
  end(task);
  ASSERT_TRUE(wait_sent(3));
  EXPECT_EQ(store::get_task(*st_->db->lock(), task).claude_session_id, std::nullopt);
  auto t = transcript(g);
  EXPECT_EQ(t[2]["content"], "♻️ 成员「Anna」已压缩记忆并继续。");
  EXPECT_EQ(t.size(), 4u);  // user, Anna's answer, the notice, Bob's placeholder: the summary is no message
  end(sent(2).task);
  ASSERT_TRUE(wait_sent(4));  // another handover, Bob's this time
  end(sent(3).task);
  ASSERT_TRUE(wait_idle(g));

  runner_.ok("send_group_message", {{"groupId", g}, {"content", "next"}, {"mentions", {a}}, {"mentionAll", false}});
  ASSERT_TRUE(wait_sent(5));
  std::string next = sent(4).prompt;
  EXPECT_NE(next.find("你的人设与职责"), std::string::npos);
  EXPECT_NE(next.find("[前任交接摘要]\nmy summary\n[/前任交接摘要]"), std::string::npos);
  EXPECT_TRUE(gm_->with_state([](ManagerState& s) { return s.handover_summaries.empty(); }));
  // Anna's family forgot her old conversation once, right before the turn that carries the
  // summary; Bob's handover gave no summary, so his conversation goes on.
  std::lock_guard lock(mu_);
  EXPECT_EQ(afresh_, (std::vector<std::pair<int64_t, size_t>>{{task, 4}}));

}

TEST_F(ManagerTest, FailedSendsAndApprovals) {
  std::string a = member("Anna");
  int64_t g = chat({a});
  const std::string reason = "(发送失败：请先为 Pi 选择 TarnWheel「供应商设置」中的供应商和模型)";
  struct Case {
    const char* name;
    bool fail, end_first;
    std::string note, reply;
  } cases[] = {
      {"send throws", true, false, "", reason},
      {"turn ends in error, then the send throws", true, true, "", reason},
      {"an error note, then the send throws", true, true, "401 invalid key", reason},
      {"the send returns after the failed end", false, true, "401 invalid key", "(本轮回复失败：401 invalid key)"},
      {"no reason anywhere", false, true, "", "(本轮无正文输出)"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fail_sends_ = c.fail;
    end_before_failing_ = c.end_first;
    note_ = c.note;
    sink_.clear();
    const int64_t last_seen = store::list_group_roster(*st_->db->lock(), g)[0].last_seen_ordinal;
    runner_.ok("send_group_message", {{"groupId", g}, {"content", "go"}, {"mentions", {a}}, {"mentionAll", false}});
    // The reply is final once its sender has finished it, which may come after the skip.
    ASSERT_TRUE(testkit::eventually([&] {
      auto now = transcript(g);
      return now.size() == seen + 3 && now[seen + 1]["status"].is_null();
    }, 5s));
    ASSERT_TRUE(wait_idle(g));
    auto t = transcript(g);
    EXPECT_EQ(t[seen + 1]["content"], c.reply);
    EXPECT_EQ(t[seen + 1]["status"], nullptr);
    EXPECT_EQ(t[seen + 2]["content"], "成员「Anna」本轮回复失败,已跳过。");
    // A message that never reached the member is offered again.
    EXPECT_EQ(store::list_group_roster(*st_->db->lock(), g)[0].last_seen_ordinal > last_seen, !c.fail);
    seen = t.size();
    // The event follows the write that made the record final: wait for it too.
    ASSERT_TRUE(sink_.wait_for([&](const std::vector<testkit::Recorded>& all) {
      for (const auto& e : all) {
        if (e.name == "groupchat_transcript/" + std::to_string(g) && e.payload["authorKind"] == "member" &&
            e.payload["status"].is_null())
          return true;
      }
      return false;
    }));
    // The reply shows its final form only: no "no text" mark before the reason.
    std::vector<std::string> shown;
    for (const auto& e : sink_.snapshot())
      if (e.name == "groupchat_transcript/" + std::to_string(g) && e.payload["authorKind"] == "member")
        shown.push_back(e.payload["content"]);
    EXPECT_EQ(shown, (std::vector<std::string>{"", c.reply}));
  }
  end_before_failing_ = false;

  fail_sends_ = false;
  runner_.ok("update_group_settings", {{"groupId", g}, {"relayLimit", 10}, {"yolo", true}, {"autoCompact", false}, {"compactThreshold", 1.0}});
  runner_.ok("send_group_message", {{"groupId", g}, {"content", "go"}, {"mentions", {a}}, {"mentionAll", false}});
  ASSERT_TRUE(wait_sent(2));
  int64_t task = sent(1).task;
  gm_->on_task_event(task, ev::PermissionRequest{"r1", "Bash", Json::object()});
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lock(mu_);
    return allowed_ == std::vector<std::string>{std::to_string(task) + ":r1"};
  }, 5s));
  EXPECT_EQ(status(g)["waiting"], Json::array());
  gm_->on_task_event(task, ev::AskUserQuestion{"q1", Json::array()});
  EXPECT_EQ(status(g)["waiting"], Json::array({a}));
  gm_->on_task_event(task, ev::InteractionResolved{"q1", std::nullopt, std::nullopt});
  EXPECT_EQ(status(g)["waiting"], Json::array());
}

TEST_F(ManagerTest, EventsOfOtherTasksAndCoalescing) {
  auto task = store::insert_task(*st_->db->lock(), ws_, "plain", store::Model::kOpus, store::Effort::kHigh,
                                 store::PermissionMode::kDefault, store::CliKind::kClaude, std::nullopt, std::nullopt);
  gm_->on_task_event(task.id, ev::AssistantDelta{"x", std::nullopt});
  EXPECT_TRUE(gm_->with_state([&](ManagerState& s) { return s.task_links.at(task.id) == std::nullopt && s.pending_events.empty(); }));

  std::string a = member("Anna");
  int64_t g = chat({a});
  runner_.ok("send_group_message", {{"groupId", g}, {"content", "go"}, {"mentions", {a}}, {"mentionAll", false}});
  ASSERT_TRUE(wait_sent(1));
  int64_t t = sent(0).task;
  sink_.clear();
  for (int i = 0; i < 10; ++i) say(t, "d");
  gm_->on_task_event(t, ev::AssistantDelta{"sub", std::string("p1")});
  gm_->on_task_event(t, ev::ThinkingDelta{"th", std::nullopt});
  gm_->on_task_event(t, ev::ToolUse{"t1", "Read", Json::object(), std::nullopt});
  std::vector<Json> kinds;
  for (const auto& r : sink_.snapshot()) kinds.push_back(r.payload["event"]);
  ASSERT_EQ(kinds.size(), 4u);
  EXPECT_EQ(kinds[0]["text"], "dddddddddd");
  EXPECT_EQ(kinds[1]["parentToolUseId"], "p1");
  EXPECT_EQ(kinds[2]["kind"], "thinking");
  EXPECT_EQ(kinds[3]["kind"], "tool_use");
  EXPECT_EQ(gm_->with_state([&](ManagerState& s) { return s.reply_text.at(t); }), "dddddddddd");
  gm_->on_task_event(t, ev::UsageReport{{100000, 0, 20000, 0, std::nullopt}});
  EXPECT_DOUBLE_EQ(gm_->with_state([&](ManagerState& s) { return s.context_ratios.at(t); }), 0.6);
}

TEST_F(ManagerTest, TheRatioUsesTheProviderModelsWindow) {
  std::string pid;
  {
    auto c = st_->db->lock();
    auto p = store::create_model_provider(*c, "Relay");
    store::ModelProviderEdit edit;
    edit.id = p.id;
    edit.name = "Relay";
    edit.anthropic_base_url = "http://127.0.0.1:9/anthropic";
    edit.models = {"big"};
    edit.model_context_windows = {{"big", 1000000}};
    store::update_model_provider(*c, edit);
    pid = p.id;
  }
  Json m = runner_.ok("create_group_member", {{"name", "Anna"}, {"description", ""}, {"cliKind", "claude"}, {"model", "big"},
                                              {"effort", ""}, {"providerId", pid}, {"permissionMode", "default"}, {"avatarEmoji", ""}});
  std::string plain = member("Bob");
  int64_t g = chat({m["id"], plain});
  runner_.ok("send_group_message", {{"groupId", g}, {"content", "go"}, {"mentions", {m["id"], plain}}, {"mentionAll", false}});
  ASSERT_TRUE(wait_sent(1));
  int64_t t = sent(0).task;
  gm_->on_task_event(t, ev::UsageReport{{250000, 0, 0, 0, std::nullopt}});
  EXPECT_DOUBLE_EQ(gm_->with_state([&](ManagerState& s) { return s.context_ratios.at(t); }), 0.25);
  end(t);
  ASSERT_TRUE(wait_sent(2));
  int64_t bob = sent(1).task;
  gm_->on_task_event(bob, ev::UsageReport{{100000, 0, 0, 0, std::nullopt}});
  EXPECT_DOUBLE_EQ(gm_->with_state([&](ManagerState& s) { return s.context_ratios.at(bob); }), 0.5);
}

TEST_F(ManagerTest, CommandRefusals) {
  std::string a = member("Anna");
  int64_t g = chat({a});
  EXPECT_EQ(runner_.err("send_group_message", {{"groupId", g}, {"content", " \t\n\u3000"}, {"mentions", Json::array()}, {"mentionAll", false}}),
            "invalid input: 消息不能为空");
  EXPECT_EQ(runner_.err("send_group_message", {{"groupId", 99}, {"content", "x"}, {"mentions", Json::array()}, {"mentionAll", false}}),
            "not found: group chat 99");
  for (Json limit : {Json(-1), Json(4294967296LL)}) {
    std::string e = runner_.err("update_group_settings", {{"groupId", g}, {"relayLimit", limit}, {"yolo", false}, {"autoCompact", false}, {"compactThreshold", 0.5}});
    EXPECT_NE(e.find("invalid args `relayLimit`"), std::string::npos) << e;
  }
  Json user = runner_.ok("send_group_message", {{"groupId", g}, {"content", "x"}, {"mentions", Json::array()}, {"mentionAll", true}});
  EXPECT_EQ(user["mentions"], Json::array({"所有人"}));
  EXPECT_EQ(runner_.err("resume_group_turn", {{"groupId", g}, {"messageId", user["id"]}}), "invalid input: 该提示不可继续(已消费或状态不符)");
  EXPECT_EQ(runner_.ok_wire("list_group_roster", {{"groupId", 404}}), "[]");
  EXPECT_EQ(runner_.ok_wire("get_group_transcript", {{"groupId", 404}}), "[]");
}

TEST_F(ManagerTest, ResumeAndDelete) {
  std::string a = member("Anna");
  int64_t g = chat({a});
  auto notice = store::insert_group_message(*st_->db->lock(), {g, store::GroupAuthorKind::kSystem, std::nullopt, "n", {a},
                                                               std::string("resumable"), std::nullopt, std::nullopt});
  EXPECT_EQ(runner_.ok("resume_group_turn", {{"groupId", g}, {"messageId", notice.id}}), nullptr);
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(runner_.err("resume_group_turn", {{"groupId", g}, {"messageId", notice.id}}), "invalid input: 该提示不可继续(已消费或状态不符)");
  int64_t task = sent(0).task;
  EXPECT_EQ(runner_.ok("delete_group_chat", {{"groupId", g}}), nullptr);
  {
    // Once by the collaboration stop's action, once by the deletion itself, which waits.
    std::lock_guard lock(mu_);
    ASSERT_FALSE(stopped_.empty());
    EXPECT_EQ(std::count(stopped_.begin(), stopped_.end(), task), static_cast<long>(stopped_.size()));
  }
  EXPECT_EQ(runner_.err("get_group_chat", {{"groupId", g}}), "not found: group chat " + std::to_string(g));
  EXPECT_TRUE(gm_->with_state([](ManagerState& s) { return s.runtimes.empty() && s.running_messages.empty(); }));
}

TEST_F(ManagerTest, ARoundCommitsOncePerStepAndRelaysOnlyWhatIsOnDisk) {
  std::string a = member("Anna"), b = member("Bob");
  int64_t g = chat({a, b});
  sqlite3_commit_hook(st_->db->lock()->db(), count_commit, &commits_);
  auto last_seen = [&](const std::string& id) {
    for (const auto& e : store::list_group_roster(*st_->db->lock(), g)) {
      if (e.member.id == id) return e.last_seen_ordinal;
    }
    return int64_t{-1};
  };

  // The user's message with the start of the turn it causes (task made, placeholder).
  Json user = runner_.ok("send_group_message", {{"groupId", g}, {"content", "hi @Anna"}, {"mentions", {a}}, {"mentionAll", false}});
  ASSERT_TRUE(wait_sent(1));
  EXPECT_EQ(commits_.load(), 1);
  EXPECT_EQ(sent(0).commits, 1);
  ASSERT_EQ(transcript(g).size(), 2u);
  EXPECT_EQ(last_seen(a), 0);  // not before the reply

  // Anna's end as her reader reports it: the task's status, her reply with what she has seen,
  // and Bob's start in one commit, which is on disk before Bob's prompt goes out.
  const int64_t anna = sent(0).task;
  say(anna, "@Bob yours");
  // On an io thread, where the reader runs: a job started in place there would send Bob's
  // prompt inside the commit, before it is on disk.
  std::promise<int> in_step;
  boost::asio::post(runner_.app().io(), [&] {
    int commits = 0;
    {
      auto one = st_->db->one_commit();
      store::set_task_status(*st_->db->lock(), anna, store::TaskStatus::kSuccess);
      end(anna);
      commits = commits_.load();
    }
    in_step.set_value(commits);
  });
  EXPECT_EQ(in_step.get_future().get(), 1);
  ASSERT_TRUE(wait_sent(2));
  EXPECT_EQ(commits_.load(), 2);
  EXPECT_EQ(sent(1).commits, 2);
  EXPECT_NE(sent(1).prompt.find("Anna: @Bob yours"), std::string::npos);
  EXPECT_EQ(last_seen(a), user["ordinal"].get<int64_t>());
  auto t = transcript(g);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1]["content"], "@Bob yours");
  EXPECT_EQ(t[2]["status"], "running");

  // An end outside such a commit: the reply and the seen mark still commit together.
  end(sent(1).task);
  ASSERT_TRUE(wait_idle(g));
  EXPECT_EQ(commits_.load(), 3);
  EXPECT_EQ(last_seen(b), t[1]["ordinal"].get<int64_t>());
  EXPECT_EQ(transcript(g).back()["content"], "(本轮无正文输出)");
}

// A step of the chat that the store refuses tells no one of what it did not store, hands out
// no id, starts no turn, and the chat goes on once the store takes writes again: the store
// refusing a commit (a write it checks only then) and a database with no room left (the
// statement fails, and SQLite takes back the whole transaction).
TEST_F(ManagerTest, StepsTheStoreRefusesAreNeitherShownNorBuiltOn) {
  std::string a = member("Anna"), b = member("Bob");
  int64_t g = chat({a, b});
  {
    auto c = st_->db->lock();
    // A row that points nowhere, which the store refuses only when it commits.
    sqlite3_exec(c->db(),
                 "CREATE TEMP TABLE refusal_target (id INTEGER PRIMARY KEY);"
                 "CREATE TEMP TABLE refusal (v INTEGER REFERENCES refusal_target(id) DEFERRABLE INITIALLY DEFERRED)",
                 nullptr, nullptr, nullptr);
  }
  auto sql = [&](const std::string& text) {
    auto c = st_->db->lock();
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(c->db(), text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  };
  const std::string big(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::string refuse_message, refuse_reply, lift;  // SQL
    std::string content, reply;                     // what the user and Anna say
    const char* reason;
  };
  const Case cases[] = {
      {"commit refused",
       "CREATE TEMP TRIGGER refuse AFTER INSERT ON group_messages WHEN NEW.author_kind = 'user' BEGIN "
       "INSERT INTO refusal (v) VALUES (-1); END",
       "CREATE TEMP TRIGGER refuse AFTER UPDATE ON group_messages WHEN NEW.status IS NULL AND NEW.author_kind = 'member' "
       "BEGIN INSERT INTO refusal (v) VALUES (-1); END",
       "DROP TRIGGER IF EXISTS refuse", "@Anna go", "@Bob yours", "FOREIGN KEY constraint failed"},
      {"database full", "PRAGMA max_page_count = 1", "PRAGMA max_page_count = 1", "PRAGMA max_page_count = 1073741823",
       "@Anna " + big, "@Bob " + big, "database or disk is full"},
  };
  auto transcript_events = [&] {
    std::vector<Json> out;
    for (const auto& e : sink_.snapshot()) {
      if (e.name == "groupchat_transcript/" + std::to_string(g)) out.push_back(e.payload);
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.clear();
    const size_t sends = sent_count();
    const size_t rows = transcript(g).size();
    int64_t last_id = rows ? transcript(g).back()["id"].get<int64_t>() : 0;
    auto refuse = [&](const std::string& what) {
      if (what.rfind("PRAGMA max_page_count", 0) == 0) {
        auto conn = st_->db->lock();
        const int64_t pages = store::testing::rows(*conn, "PRAGMA page_count").empty()
                                  ? 1
                                  : std::stoll(store::testing::rows(*conn, "PRAGMA page_count")[0]);
        sqlite3_exec(conn->db(), ("PRAGMA max_page_count = " + std::to_string(pages)).c_str(), nullptr, nullptr, nullptr);
      } else {
        sql(what);
      }
    };

    // The user's message: answered with the store's reason, shown to no one, no turn begun.
    refuse(c.refuse_message);
    auto answer = runner_.call("send_group_message", {{"groupId", g}, {"content", c.content}, {"mentions", {a}}, {"mentionAll", false}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.value.dump().find(c.reason), std::string::npos) << answer.value.dump();
    sql(c.lift);
    EXPECT_TRUE(transcript_events().empty());
    EXPECT_EQ(transcript(g).size(), rows);
    EXPECT_EQ(status(g)["idle"], true);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent_count(), sends);

    // Once the store takes writes the same message goes through, under an id never handed out.
    Json user = runner_.ok("send_group_message", {{"groupId", g}, {"content", c.content}, {"mentions", {a}}, {"mentionAll", false}});
    EXPECT_GT(user["id"].get<int64_t>(), last_id);
    ASSERT_TRUE(wait_sent(sends + 1));
    const int64_t anna = sent(sends).task;

    // Anna's end in her reader's one commit, which the store refuses: no final reply is shown,
    // Bob is not started, the window hears why, and Anna's turn counts as failed.
    say(anna, c.reply);
    refuse(c.refuse_reply);
    std::promise<std::string> committed;
    boost::asio::post(runner_.app().io(), [&] {
      std::string outcome = "committed";
      auto one = st_->db->one_commit();
      try {
        store::set_task_status(*st_->db->lock(), anna, store::TaskStatus::kSuccess);
      } catch (const std::exception&) {
      }
      end(anna);
      try {
        one.commit();
      } catch (const AppError& e) {
        outcome = e.text();
      }
      committed.set_value(outcome);
    });
    EXPECT_EQ(committed.get_future().get(), c.reason);
    ASSERT_TRUE(wait_idle(g));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent_count(), sends + 1) << "Bob was started on a reply that is not on disk";
    auto t = transcript(g);
    ASSERT_GE(t.size(), rows + 2);
    const Json placeholder = t[rows + 1];
    EXPECT_EQ(placeholder["status"], "running");
    for (const auto& e : transcript_events()) {
      EXPECT_FALSE(e["id"] == placeholder["id"] && e["status"].is_null()) << "a final reply that is not on disk was shown";
    }
    bool told = false;
    for (const auto& e : sink_.snapshot()) {
      told |= e.name == "groupchat/" + std::to_string(g) && e.payload["memberId"] == a &&
              e.payload["event"]["kind"] == "system_note" &&
              e.payload["event"]["text"].get<std::string>().find(c.reason) != std::string::npos;
    }
    EXPECT_TRUE(told);

    // Writable again: the reply is written and shown as it is on disk.
    sql(c.lift);
    const bool shown = sink_.wait_for(
        [&](const std::vector<testkit::Recorded>& all) {
          for (const auto& e : all) {
            if (e.name == "groupchat_transcript/" + std::to_string(g) && e.payload["id"] == placeholder["id"] &&
                e.payload["status"].is_null())
              return true;
          }
          return false;
        },
        10s);
    EXPECT_TRUE(shown);
    EXPECT_EQ(transcript(g)[rows + 1]["status"], nullptr);
    EXPECT_EQ(transcript(g)[rows + 1]["content"], c.reply);
    EXPECT_EQ(sent_count(), sends + 1);
    ASSERT_TRUE(wait_idle(g));
  }
}

}  // namespace
}  // namespace tw::group_chat
