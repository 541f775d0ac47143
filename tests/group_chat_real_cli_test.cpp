// A group chat of two members on the real Claude Code CLI of tests/peers, against the
// loopback model: the first member's reply names the second with "@", the program relays
// the turn, and the second member's prompt carries the first one's words. Driven over the
// WebSocket as the window drives it.
#include <gtest/gtest.h>

#include "support/agent_task.h"
#include "support/real_cli.h"
#include "support/testkit.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPlain = "Hello from the fake model.";

class GroupChatRealCli : public ::testing::Test {
 protected:
  void start(const fs::path& cli, const std::map<std::string, std::string>& model_env = {}) {
    fs::create_directories(work_);
    model_.emplace(root_.path() / "api.log", "fake_anthropic.py", model_env);
    program_.emplace(root_.path(), std::vector<std::string>{}, real_claude_env(*model_, root_.path() / "tmp"));
    ws_.emplace(program_->port(), window_options(*program_));
    ok("set_cli_path", {{"kind", "claude"}, {"value", cli.string()}});
    workspace_ = ok("open_workspace", {{"path", work_.string()}})["id"];
  }
  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 30s); }
  std::string member(const std::string& name) {
    return ok("create_group_member", {{"name", name}, {"description", name + " reviews code"}, {"cliKind", "claude"},
                                      {"model", ""}, {"effort", ""}, {"providerId", ""},
                                      {"permissionMode", "default"}, {"avatarEmoji", ""}})["id"];
  }
  // The next final record (no status) written by `member_id`; live events are kept.
  Json final_reply(int64_t g, const std::string& member_id) {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(500ms);
      if (!e) continue;
      if ((*e)["event"] == "groupchat/" + std::to_string(g)) live_.push_back((*e)["payload"]);
      if ((*e)["event"] != "groupchat_transcript/" + std::to_string(g)) continue;
      const Json& m = (*e)["payload"];
      if (m["authorMemberId"] == member_id && m["status"].is_null()) return m;
    }
    ADD_FAILURE() << "no final reply of " << member_id << "\n" << model_->log() << "\n" << program_->stderr_text();
    return Json::object();
  }
  // The program on the real pinned pi, a TarnWheel provider on the loopback Chat Completions
  // API that checks the key, and a chat of one Pi member on it; answers the member's id.
  // `model_env` is added to the model's environment, `windows` is the provider's context
  // window per model.
  std::string start_pi_chat(const fs::path& pi, std::map<std::string, std::string> model_env = {},
                            const Json& windows = Json::object()) {
    fs::create_directories(work_);
    model_env["FAKE_API_KEY"] = "sk-pi-member";
    model_.emplace(root_.path() / "api.log", "fake_chat_completions.py", model_env);
    program_.emplace(root_.path(), std::vector<std::string>{},
                     std::map<std::string, std::string>{{"HTTP_PROXY", model_->url()},
                                                        {"HTTPS_PROXY", model_->url()},
                                                        {"NO_PROXY", "127.0.0.1,localhost"},
                                                        {"PI_OFFLINE", "1"}});
    ws_.emplace(program_->port(), window_options(*program_));
    ok("set_cli_path", {{"kind", "pi"}, {"value", pi.string()}});
    workspace_ = ok("open_workspace", {{"path", work_.string()}})["id"];
    const std::string provider = ok("create_model_provider", {{"name", "Loopback"}})["id"];
    ok("update_model_provider", {{"id", provider},
                                 {"name", "Loopback"},
                                 {"anthropicBaseUrl", ""},
                                 {"openaiBaseUrl", model_->url() + "/v1"},
                                 {"responsesBaseUrl", ""},
                                 {"apiKey", "sk-pi-member"},
                                 {"models", {"fake-model"}},
                                 {"modelMap", Json::object()},
                                 {"modelContextWindows", windows},
                                 {"proxyMode", "direct"},
                                 {"proxyUrl", ""},
                                 {"proxyNoProxy", ""}});
    ok("set_model_provider_enabled", {{"id", provider}, {"enabled", true}});
    const std::string pim = ok("create_group_member", {{"name", "Pim"}, {"description", "answers"}, {"cliKind", "pi"},
                                                       {"model", "fake-model"}, {"effort", ""}, {"providerId", provider},
                                                       {"permissionMode", "default"}, {"avatarEmoji", ""}})["id"];
    group_ = ok("create_group_chat", {{"workspaceId", workspace_}, {"title", "pi"}, {"memberIds", {pim}}})["id"];
    return pim;
  }
  TempDir root_;
  fs::path work_ = root_.path() / "work";
  std::optional<FakeModel> model_;
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
  int64_t workspace_ = 0;
  int64_t group_ = 0;
  std::vector<Json> live_;
};

TEST_F(GroupChatRealCli, TwoMembersRelayByMention) {
  const fs::path cli = real_claude_cli();
  if (cli.empty()) GTEST_SKIP() << kPeersMissing;
  start(cli);
  const std::string anna = member("Anna"), bob = member("Bob");
  group_ = ok("create_group_chat", {{"workspaceId", workspace_}, {"title", "review"}, {"memberIds", {anna, bob}}})["id"];

  ok("send_group_message",
     {{"groupId", group_}, {"content", "@Anna GROUP_RELAY:Anna>Bob"}, {"mentions", {anna}}, {"mentionAll", false}});
  Json first = final_reply(group_, anna);
  EXPECT_EQ(first["content"], "Over to @Bob.");
  EXPECT_EQ(first["mentions"], Json::array({bob}));
  Json second = final_reply(group_, bob);
  EXPECT_EQ(second["content"], kPlain);
  EXPECT_EQ(second["mentions"], Json::array());
  ASSERT_TRUE(testkit::eventually(
      [&] { return ok("get_group_chat", {{"groupId", group_}})["status"]["idle"] == true; }, 30s));

  // Anna's words streamed to the window as her member events, and Bob's prompt, as the
  // CLI handed it to the model, carried them under her name.
  bool streamed = false;
  for (const Json& e : live_) streamed |= e["memberId"] == anna && e["event"]["kind"] == "assistant_text";
  EXPECT_TRUE(streamed);
  bool carried = false;
  for (const Json& r : testkit::read_jsonl(root_.path() / "api.log")) {
    carried |= r.value("group_news", Json()) == "用户: @Anna GROUP_RELAY:Anna>Bob\nAnna: Over to @Bob.";
  }
  EXPECT_TRUE(carried) << model_->log();
  EXPECT_EQ(ok("list_tasks", {{"workspaceId", workspace_}}).size(), 0u);

  // A second round, to the member who spoke last.
  ok("send_group_message", {{"groupId", group_}, {"content", "once more"}, {"mentions", {bob}}, {"mentionAll", false}});
  EXPECT_EQ(final_reply(group_, bob)["content"], kPlain);
  ASSERT_TRUE(testkit::eventually(
      [&] { return ok("get_group_chat", {{"groupId", group_}})["status"]["idle"] == true; }, 30s));
  Json transcript = ok("get_group_transcript", {{"groupId", group_}});
  std::vector<std::string> shape;
  for (const Json& m : transcript) {
    shape.push_back(m["authorKind"].get<std::string>() + ":" + m["content"].get<std::string>());
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"user:@Anna GROUP_RELAY:Anna>Bob", "member:Over to @Bob.",
                                             std::string("member:") + kPlain, "user:once more",
                                             std::string("member:") + kPlain}));
  // Bob's second prompt held only what he had not seen.
  bool fresh = false;
  for (const Json& r : testkit::read_jsonl(root_.path() / "api.log")) {
    fresh |= r.value("group_news", Json()) == "用户: once more";
  }
  EXPECT_TRUE(fresh) << model_->log();
}

// A context that grows by every message, as a real one does: the member hands over when
// its context passes the threshold, its next turn reaches the model as a new conversation
// holding the summary alone, and the next handover waits until the context fills again.
TEST_F(GroupChatRealCli, HandoverStartsAFreshConversationOncePerCrossing) {
  const fs::path cli = real_claude_cli();
  if (cli.empty()) GTEST_SKIP() << kPeersMissing;
  // 20,000 tokens a message of a 200,000 window: 2 messages 0.2, 4 messages 0.4, 6 messages 0.6.
  start(cli, {{"FAKE_ANTHROPIC_TOKENS_PER_MESSAGE", "20000"}});
  const std::string anna = member("Anna");
  group_ = ok("create_group_chat", {{"workspaceId", workspace_}, {"title", "long"}, {"memberIds", {anna}}})["id"];
  ok("update_group_settings", {{"groupId", group_}, {"relayLimit", 10}, {"yolo", false}, {"autoCompact", true},
                               {"compactThreshold", 0.45}});
  const int rounds = 6;
  for (int i = 0; i < rounds; ++i) {
    ok("send_group_message", {{"groupId", group_}, {"content", "round " + std::to_string(i)}, {"mentions", {anna}},
                              {"mentionAll", false}});
    final_reply(group_, anna);
    ASSERT_TRUE(testkit::eventually(
        [&] { return ok("get_group_chat", {{"groupId", group_}})["status"]["idle"] == true; }, 60s))
        << program_->stderr_text();
  }
  int notices = 0;
  for (const Json& m : ok("get_group_transcript", {{"groupId", group_}}))
    notices += m["content"] == "♻️ 成员「Anna」已压缩记忆并继续。";
  EXPECT_EQ(notices, 2) << model_->log();

  // The member's turns as the model saw them (the chat's only agent): how many messages each
  // request carried. The pinned CLI opens a conversation with a reminder beside the prompt.
  std::vector<int> turn_messages;
  int with_summary = 0;
  for (const Json& r : testkit::read_jsonl(root_.path() / "api.log")) {
    if (!r.value("stream", false)) continue;
    turn_messages.push_back(r.value("messages", 0));
    if (r.value("handover_summary", false)) {
      ++with_summary;
      EXPECT_EQ(r.value("messages", 0), 2) << "the turn after a handover carried earlier messages";
    }
  }
  EXPECT_EQ(with_summary, 1) << model_->log();
  // Three turns and the summary turn, then three turns of a fresh conversation and its summary turn.
  EXPECT_EQ(turn_messages, (std::vector<int>{2, 4, 6, 8, 2, 4, 6, 8})) << model_->log();
}

// A Pi member on the real pinned pi CLI, its provider a TarnWheel one pointed at a loopback
// Chat Completions API that checks the key: the member's provider and model reach the
// hidden task's launch, and the member answers.
TEST_F(GroupChatRealCli, APiMemberAnswersThroughItsProvider) {
  const fs::path pi = testkit::peers_dir() / "node_modules" / ".bin" / "pi";
  if (!fs::exists(pi)) GTEST_SKIP() << kPeersMissing;
  const std::string pim = start_pi_chat(pi);
  ok("send_group_message", {{"groupId", group_}, {"content", "hello"}, {"mentions", {pim}}, {"mentionAll", false}});
  Json reply = final_reply(group_, pim);
  EXPECT_NE(reply.value("content", "").find("Hello from fake"), std::string::npos)
      << reply.dump() << "\n" << model_->log() << "\n" << program_->stderr_text();
  ASSERT_TRUE(testkit::eventually(
      [&] { return ok("get_group_chat", {{"groupId", group_}})["status"]["idle"] == true; }, 60s));
}

// A Pi member whose handover gave a summary starts afresh: its next turn's request to the
// model carries none of its earlier messages, only the new prompt with the summary.
TEST_F(GroupChatRealCli, APiMemberStartsAFreshConversationAfterAHandover) {
  const fs::path pi = testkit::peers_dir() / "node_modules" / ".bin" / "pi";
  if (!fs::exists(pi)) GTEST_SKIP() << kPeersMissing;
  const std::string pim = start_pi_chat(pi);
  ok("update_group_settings", {{"groupId", group_}, {"relayLimit", 10}, {"yolo", false}, {"autoCompact", true},
                               {"compactThreshold", 0.0}});
  auto round = [&](const std::string& text) {
    ok("send_group_message", {{"groupId", group_}, {"content", text}, {"mentions", {pim}}, {"mentionAll", false}});
    final_reply(group_, pim);
    ASSERT_TRUE(testkit::eventually(
        [&] { return ok("get_group_chat", {{"groupId", group_}})["status"]["idle"] == true; }, 60s))
        << program_->stderr_text();
  };
  round("first-round");
  round("second-round");
  int notices = 0;
  for (const Json& m : ok("get_group_transcript", {{"groupId", group_}}))
    notices += m["content"] == "♻️ 成员「Pim」已压缩记忆并继续。";
  EXPECT_EQ(notices, 2) << model_->log();

  // The request of the second round's turn: its conversation holds the new prompt alone.
  std::optional<Json> second;
  for (const Json& r : testkit::read_jsonl(root_.path() / "api.log")) {
    const Json& msgs = r["body"].value("messages", Json::array());
    if (msgs.empty() || msgs.back().value("role", "") != "user") continue;
    if (msgs.back().dump().find("second-round") != std::string::npos) second = msgs;
  }
  ASSERT_TRUE(second) << model_->log();
  int users = 0, assistants = 0;
  for (const Json& m : *second) {
    users += m.value("role", "") == "user";
    assistants += m.value("role", "") == "assistant";
  }
  EXPECT_EQ(users, 1) << second->dump();
  EXPECT_EQ(assistants, 0) << second->dump();
  EXPECT_EQ(second->dump().find("first-round"), std::string::npos) << second->dump();
  EXPECT_NE(second->dump().find("前任交接摘要"), std::string::npos) << second->dump();
}

// A Pi member's context fills as the pinned pi reports its tokens: 100,000 prompt tokens
// a message of a 1,000,000 window, so the first turn stays under 0.25 and the second
// passes it and hands over, once.
TEST_F(GroupChatRealCli, APiMemberOverItsThresholdHandsOver) {
  const fs::path pi = testkit::peers_dir() / "node_modules" / ".bin" / "pi";
  if (!fs::exists(pi)) GTEST_SKIP() << kPeersMissing;
  const std::string pim =
      start_pi_chat(pi, {{"FAKE_CHAT_TOKENS_PER_MESSAGE", "100000"}}, Json{{"fake-model", 1000000}});
  ok("update_group_settings", {{"groupId", group_}, {"relayLimit", 10}, {"yolo", false}, {"autoCompact", true},
                               {"compactThreshold", 0.25}});
  auto notices = [&] {
    int n = 0;
    for (const Json& m : ok("get_group_transcript", {{"groupId", group_}}))
      n += m["content"] == "♻️ 成员「Pim」已压缩记忆并继续。";
    return n;
  };
  auto round = [&](const std::string& text) {
    ok("send_group_message", {{"groupId", group_}, {"content", text}, {"mentions", {pim}}, {"mentionAll", false}});
    final_reply(group_, pim);
    ASSERT_TRUE(testkit::eventually(
        [&] { return ok("get_group_chat", {{"groupId", group_}})["status"]["idle"] == true; }, 60s))
        << program_->stderr_text();
  };
  round("first-round");
  EXPECT_EQ(notices(), 0) << model_->log();
  round("second-round");
  EXPECT_EQ(notices(), 1) << model_->log() << program_->stderr_text();
  // The summary was asked for once, after the second turn.
  int summary_requests = 0;
  for (const Json& r : testkit::read_jsonl(root_.path() / "api.log")) {
    const Json& msgs = r["body"].value("messages", Json::array());
    if (!msgs.empty() && msgs.back().dump().find("交接摘要") != std::string::npos &&
        msgs.back().dump().find("上下文即将耗尽") != std::string::npos)
      ++summary_requests;
  }
  EXPECT_EQ(summary_requests, 1) << model_->log();
}

}  // namespace
}  // namespace tw::testing
