// DeepSeek Harness tasks through the real program and the fake `dsh web`
// (tests/fakes/dsh/dsh, playing the recorded sessions of tests/fixtures/dsh): a turn streamed
// to the window, approvals answered both ways (a text that is not an exact allow text is a
// refusal), questions answered and discussed, a stop, a failed turn, a sub-agent, the
// five-minute safe answers (the time-out shortened), one server for ten first sends at
// once, a restart after the server was killed, and no server left after exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

fs::path fake_dir() { return fs::path(TW_SOURCE_DIR) / "tests" / "fakes" / "dsh"; }

class DshTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    fs::create_directories(work_);
    env["PATH"] = fake_dir().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    env["FAKE_DSH_LOG"] = log_.string();
    program_ = std::make_unique<Program>(root_.path(), std::vector<std::string>{}, env);
    ws_ = std::make_unique<WsClient>(program_->port(), window_options(*program_));
    workspace_ = ok("open_workspace", {{"path", work_.string()}})["id"];
  }

  Json call(const std::string& cmd, const Json& args) { return ws_->call(cmd, args, 60s); }
  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 60s); }

  int64_t new_task(const std::string& title = "dsh") {
    Json task = ok("create_task", {{"workspaceId", workspace_}, {"title", title}, {"model", "sonnet"},
                                   {"effort", "high"}, {"permissionMode", "default"}, {"cliKind", "dsh"}});
    int64_t id = task["id"];
    ok("set_task_dsh_config", {{"taskId", id}, {"preset", "standard"}, {"model", nullptr}, {"permission", nullptr}});
    return id;
  }
  Json send(int64_t task, const std::string& text) {
    Json part = {{"kind", "text"}, {"text", text}};
    return call("send_message", {{"taskId", task}, {"parts", {part}}, {"displaySegments", {part}}, {"userOrdinal", ordinal_++}});
  }

  // Events are read in order; everything seen is kept for the checks at the end.
  Json wait_event(const std::function<bool(const Json&)>& pred, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(200ms);
      if (!e) continue;
      seen_.push_back(*e);
      if (pred(*e)) return *e;
    }
    ADD_FAILURE() << "event not seen";
    return nullptr;
  }
  static std::function<bool(const Json&)> display(int64_t task, const std::string& kind) {
    return [task, kind](const Json& e) {
      return e["event"] == "event/" + std::to_string(task) && e["payload"].value("kind", "") == kind;
    };
  }
  static std::function<bool(const Json&)> status(int64_t task, const std::string& s) {
    return [task, s](const Json& e) {
      return e["event"] == "task/status" && e["payload"]["taskId"] == task && e["payload"]["status"] == s;
    };
  }
  std::vector<Json> displays(int64_t task, const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& e : seen_) {
      if (display(task, kind)(e)) out.push_back(e["payload"]);
    }
    return out;
  }

  std::vector<Json> log_of(const std::string& kind, const std::string& method = "") const {
    std::vector<Json> out;
    for (auto& l : testkit::read_jsonl(log_)) {
      if (l["kind"] == kind && (method.empty() || l.value("method", "") == method)) out.push_back(l);
    }
    return out;
  }

  TempDir root_;
  fs::path work_ = root_.path() / "work";
  fs::path log_ = root_.path() / "fake-dsh.jsonl";
  std::unique_ptr<Program> program_;
  std::unique_ptr<WsClient> ws_;
  Json workspace_;
  std::vector<Json> seen_;
  uint32_t ordinal_ = 0;
};

TEST_F(DshTest, TurnsApprovalsQuestionsStopAndSubAgents) {
  // Every turn is preceded by frames that must be skipped: binary, not JSON, a client
  // request, a server request without rpcId.
  start({{"FAKE_DSH_MODE", "noise"}});
  const int64_t task = new_task();

  // A plain turn: the session is made once, its permission preset applied, the answer streamed.
  ASSERT_TRUE(send(task, "fixture:text_turn").contains("ok"));
  Json init = wait_event(display(task, "init"));
  const std::string session = init["payload"]["session_id"];
  ASSERT_FALSE(wait_event(status(task, "success")).is_null());
  std::string text;
  for (const auto& e : displays(task, "assistant_text")) text += e["text"].get<std::string>();
  EXPECT_EQ(text, "Hello, 世界!");
  ASSERT_EQ(displays(task, "usage").size(), 1u);
  EXPECT_EQ(displays(task, "usage")[0]["usage"]["input_tokens"], 1200);
  EXPECT_EQ(displays(task, "result").back()["is_error"], false);
  auto created = log_of("rpc", "session.create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["payload"], (Json{{"cwd", work_.string()}, {"agentPreset", "standard"}}));
  auto permission = log_of("rpc", "commands/execute");
  ASSERT_EQ(permission.size(), 1u);
  EXPECT_EQ(permission[0]["payload"]["args"],
            (Json{{"agentId", session}, {"line", "/permission danger-full-access"}, {"images", Json::array()}}));
  EXPECT_EQ(log_of("rpc", "session.prompt")[0]["payload"],
            (Json{{"sessionId", session}, {"mode", "queue"}, {"content", {{{"type", "text"}, {"text", "fixture:text_turn"}}}}}));

  // An approval answered with a text that is not an exact allow text is refused.
  ASSERT_TRUE(send(task, "fixture:approval_turn").contains("ok"));
  Json perm = wait_event(display(task, "permission_request"));
  EXPECT_EQ(perm["payload"]["tool_name"], "write");
  EXPECT_EQ(perm["payload"]["input"],
            (Json{{"approvalId", "appr_1"}, {"callId", "call_write"}, {"reason", "writes outside the sandbox"}}));
  const std::string rpc1 = perm["payload"]["request_id"];
  EXPECT_TRUE(ok("respond_permission", {{"taskId", task}, {"requestId", rpc1}, {"behavior", "Allow"}}).is_null());
  ASSERT_FALSE(wait_event(status(task, "success")).is_null());
  // A second answer to the same prompt finds it gone.
  EXPECT_EQ(call("respond_permission", {{"taskId", task}, {"requestId", rpc1}, {"behavior", "allow"}}).value("err", ""),
            "invalid input: dsh UI 请求已过期: " + rpc1);

  ASSERT_TRUE(send(task, "fixture:approval_turn").contains("ok"));
  const std::string rpc2 = wait_event(display(task, "permission_request"))["payload"]["request_id"];
  EXPECT_TRUE(ok("respond_permission", {{"taskId", task}, {"requestId", rpc2}, {"behavior", "allow"}}).is_null());
  ASSERT_FALSE(wait_event(status(task, "success")).is_null());
  auto answered = log_of("answered");
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0]["payload"], (Json{{"sessionId", session}, {"approvalId", "appr_1"}, {"outcome", "rejected"}}));
  EXPECT_EQ(answered[1]["payload"], (Json{{"sessionId", session}, {"approvalId", "appr_1"}, {"outcome", "allowed-once"}}));

  // A question answered, another discussed; answering a question as an approval is refused.
  ASSERT_TRUE(send(task, "fixture:question_turn").contains("ok"));
  Json asked = wait_event(display(task, "ask_user_question"));
  Json questions = asked["payload"]["questions"];
  ASSERT_EQ(questions.size(), 2u);  // the question with a numeric id is left out
  EXPECT_EQ(questions[1]["header"], "DeepSeek Harness");
  const std::string q1 = asked["payload"]["request_id"];
  EXPECT_TRUE(ok("answer_question", {{"taskId", task}, {"requestId", q1}, {"questions", questions},
                                     {"answers", {{"Color?", {"Red", "Blue", "teal"}}, {"q2", "XL"}}}})
                  .is_null());
  ASSERT_FALSE(wait_event(status(task, "success")).is_null());
  EXPECT_EQ(log_of("answered").back()["payload"],
            Json::parse(R"({"sessionId":")" + session + R"(","answer":{"answers":[
              {"id":"q1","selected":["Red","Blue"],"custom":"teal"},{"id":"q2","selected":[],"custom":"XL"}]}})"));

  ASSERT_TRUE(send(task, "fixture:question_turn").contains("ok"));
  const std::string q2 = wait_event(display(task, "ask_user_question"))["payload"]["request_id"];
  EXPECT_TRUE(ok("discuss_question", {{"taskId", task}, {"requestId", q2}, {"questions", questions}, {"selected", Json::object()}})
                  .is_null());
  ASSERT_FALSE(wait_event(status(task, "success")).is_null());
  Json discussed = log_of("answered").back()["payload"]["answer"]["answers"];
  ASSERT_EQ(discussed.size(), 2u);
  EXPECT_EQ(discussed[0]["id"], "q1");
  EXPECT_EQ(discussed[0]["selected"], Json::array());
  EXPECT_NE(discussed[0]["custom"].get<std::string>().find("Color?"), std::string::npos);

  ASSERT_TRUE(send(task, "fixture:question_turn").contains("ok"));
  const std::string q3 = wait_event(display(task, "ask_user_question"))["payload"]["request_id"];
  EXPECT_EQ(call("respond_permission", {{"taskId", task}, {"requestId", q3}, {"behavior", "allow"}}).value("err", ""),
            "invalid input: dsh UI 请求类型不匹配: " + q3);

  // A second send while that turn waits is refused and changes nothing.
  EXPECT_EQ(send(task, "again").value("err", ""), "invalid input: DeepSeek Harness 当前仍有一轮在运行");

  // Stop: the session is cancelled on the server, which keeps running; the task is idle.
  EXPECT_TRUE(ok("stop_task", {{"taskId", task}}).is_null());
  ASSERT_FALSE(wait_event(status(task, "idle")).is_null());
  ASSERT_EQ(log_of("rpc", "session.cancel").size(), 1u);
  EXPECT_EQ(log_of("rpc", "session.cancel")[0]["payload"], (Json{{"sessionId", session}}));
  std::this_thread::sleep_for(500ms);  // the cancelled turn's end must not move the stopped task
  while (auto e = ws_->next_event(100ms)) seen_.push_back(*e);
  Json tasks = ok("list_tasks", {{"workspaceId", workspace_}});
  for (const auto& t : tasks) {
    if (t["id"] == task) { EXPECT_EQ(t["status"], "idle"); }
  }

  // Interrupt: the session is cancelled and the turn ends by the server's own report.
  ASSERT_TRUE(send(task, "fixture:approval_turn").contains("ok"));
  ASSERT_FALSE(wait_event(display(task, "permission_request")).is_null());
  EXPECT_TRUE(ok("interrupt_task", {{"taskId", task}}).is_null());
  ASSERT_FALSE(wait_event(status(task, "success")).is_null());
  EXPECT_EQ(log_of("rpc", "session.cancel").size(), 2u);

  // A model id without "/" is refused with the stored text, and the task ends in error.
  ok("set_task_dsh_config", {{"taskId", task}, {"preset", "standard"}, {"model", "deepseek-chat"}, {"permission", nullptr}});
  EXPECT_EQ(send(task, "hi").value("err", ""), "invalid input: dsh 模型标识「deepseek-chat」格式不正确，请重新选择");
  ASSERT_FALSE(wait_event(status(task, "error")).is_null());
  ok("set_task_dsh_config", {{"taskId", task}, {"preset", "standard"}, {"model", nullptr}, {"permission", nullptr}});
  EXPECT_TRUE(log_of("rpc", "session.selectModel").empty());

  // A failed turn ends in error with the model's message.
  ASSERT_TRUE(send(task, "fixture:failed_turn").contains("ok"));
  ASSERT_FALSE(wait_event(status(task, "error")).is_null());
  EXPECT_EQ(displays(task, "system_note").back()["text"], "rate limited (429)");
  EXPECT_EQ(displays(task, "result").back()["is_error"], true);

  // A sub-agent: announced under the call that spawned it, its output filed there too.
  ASSERT_TRUE(send(task, "fixture:subagent_turn").contains("ok"));
  ASSERT_FALSE(wait_event(status(task, "success")).is_null());
  auto lifecycle = displays(task, "dsh_sub_agent_lifecycle");
  ASSERT_EQ(lifecycle.size(), 3u);
  EXPECT_EQ(lifecycle[0]["status"], "created");
  EXPECT_EQ(lifecycle[0]["tool_use_id"], "call_sub");
  EXPECT_EQ(lifecycle[0]["agent_type"], "explore");
  EXPECT_EQ(lifecycle[1]["status"], "started");
  EXPECT_EQ(lifecycle[2]["status"], "completed");
  // Its later state changes are filed under the same call.
  EXPECT_EQ(lifecycle[1]["tool_use_id"], "call_sub");
  EXPECT_EQ(lifecycle[2]["tool_use_id"], "call_sub");
  std::string child_text;
  for (const auto& e : displays(task, "assistant_text")) {
    if (e.value("parentToolUseId", "") == "call_sub") child_text += e["text"].get<std::string>();
  }
  EXPECT_EQ(child_text, "Two folders: app, core.12 files.");
}

// A write the user allows, and one denied in a task of its own: the history read back from
// the server holds the answer's note right after the call it answered, as the chat did.
TEST_F(DshTest, PermissionNotesReadBackAfterTheCallsTheyAnswered) {
  start();
  for (const char* behavior : {"allow", "deny"}) {
    SCOPED_TRACE(behavior);
    const int64_t task = new_task(behavior);
    seen_.clear();
    ASSERT_TRUE(send(task, "fixture:approval_turn").contains("ok"));
    Json perm = wait_event(display(task, "permission_request"));
    std::vector<std::string> live;
    for (const auto& use : displays(task, "tool_use"))
      live.push_back("tool " + use.value("tool_use_id", ""));
    EXPECT_TRUE(
        ok("respond_permission",
           {{"taskId", task}, {"requestId", perm["payload"]["request_id"]}, {"behavior", behavior}})
            .is_null());
    live.push_back(std::string("note ") + behavior + " " + perm["payload"].value("tool_name", ""));
    ASSERT_FALSE(wait_event(status(task, "success")).is_null());
    std::vector<std::string> loaded;
    for (const auto& e : ok("load_history", {{"taskId", task}})) {
      if (e.value("role", "") == "tool_call")
        loaded.push_back("tool " + e.value("tool_use_id", ""));
      if (e.contains("behavior"))
        loaded.push_back("note " + e.value("behavior", "") + " " + e.value("tool_name", ""));
    }
    EXPECT_EQ(live, (std::vector<std::string>{"tool call_write",
                                              std::string("note ") + behavior + " write"}));
    EXPECT_EQ(loaded, live);
  }
}

// A turn stopped or interrupted while a write waited for approval, or while a sub-agent's
// command did: every card the turn had open (the subagent call and the child's command too)
// ends interrupted live, no spinner left, and reads back so from the server's history, where
// the calls have no result and the turn ended cancelled.
TEST_F(DshTest, ACallCutByAStopReadsBackInterrupted) {
  start();
  auto card = [](const Json& id, const Json& parent, const std::string& result, bool failed) {
    return id.get<std::string>() + " " + result + (failed ? " failed" : " done") + " under " +
           (parent.is_string() ? parent.get<std::string>() : "-");
  };
  struct Case {
    const char* command;
    const char* fixture;
    const char* ended;  // the task's status once the turn is over
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"stop_task", "approval_turn", "idle", {"call_write 已被你中断 failed under -"}},
           {"interrupt_task", "approval_turn", "success", {"call_write 已被你中断 failed under -"}},
           {"stop_task",
            "subagent_approval_turn",
            "idle",
            {"call_sub 已被你中断 failed under -", "call_wc 已被你中断 failed under call_sub"}},
           {"interrupt_task",
            "subagent_approval_turn",
            "success",
            {"call_sub 已被你中断 failed under -", "call_wc 已被你中断 failed under call_sub"}},
       }) {
    SCOPED_TRACE(std::string(c.command) + " " + c.fixture);
    const int64_t task = new_task();
    seen_.clear();
    const size_t cancels = log_of("cancelled").size();
    ASSERT_TRUE(send(task, std::string("fixture:") + c.fixture).contains("ok"));
    ASSERT_FALSE(wait_event(display(task, "permission_request")).is_null());
    EXPECT_TRUE(ok(c.command, {{"taskId", task}}).is_null());
    ASSERT_FALSE(wait_event(status(task, c.ended)).is_null());
    // The server ends the cancelled turn on its own time.
    ASSERT_TRUE(testkit::eventually([&] { return log_of("cancelled").size() > cancels; }, 10s));
    std::this_thread::sleep_for(200ms);
    while (auto e = ws_->next_event(100ms)) seen_.push_back(*e);
    std::map<std::string, Json> ended;
    for (const auto& r : displays(task, "tool_result")) ended[r.value("tool_use_id", "")] = r;
    std::vector<std::string> live;
    for (const auto& u : displays(task, "tool_use")) {
      auto it = ended.find(u.value("tool_use_id", ""));
      ASSERT_NE(it, ended.end()) << "a card left running: " << u.dump();
      live.push_back(card(u["tool_use_id"], u.value("parentToolUseId", Json()),
                          it->second.value("content", ""), it->second.value("is_error", false)));
    }
    EXPECT_EQ(live, c.want);
    std::vector<std::string> loaded;
    for (const auto& e : ok("load_history", {{"taskId", task}}))
      if (e.value("role", "") == "tool_call")
        loaded.push_back(
            card(e["tool_use_id"], e.value("parentToolUseId", Json()),
                 e["result"].is_string() ? e["result"].get<std::string>() : "(running)",
                 e.value("is_error", false)));
    EXPECT_EQ(loaded, live);
  }
}

// The server killed while a write waits for approval, or while a sub-agent's command does:
// every card the turn had open (the subagent call and the child's command too) ends live as
// failed with the server, no spinner left and none read as the user's interrupt, and reads
// back so from a new server's history, where the calls have no result and the turn no end,
// and again after a restart of the program.
TEST_F(DshTest, ACallCutByTheServersDeathReadsBackFailedWithIt) {
  start();
  auto card = [](const Json& id, const Json& parent, const std::string& result, bool failed) {
    return id.get<std::string>() + " " + result + (failed ? " failed" : " done") + " under " +
           (parent.is_string() ? parent.get<std::string>() : "-");
  };
  auto loaded = [&](int64_t task) {
    std::vector<std::string> out;
    for (const auto& e : ok("load_history", {{"taskId", task}})) {
      if (e.value("role", "") == "tool_call")
        out.push_back(card(e["tool_use_id"], e.value("parentToolUseId", Json()),
                           e["result"].is_string() ? e["result"].get<std::string>() : "(running)",
                           e.value("is_error", false)));
      if (e.value("role", "") == "system_note") out.push_back("note " + e.value("text", ""));
    }
    return out;
  };
  const std::string note = "note DeepSeek Harness 服务已退出，本轮已中止";
  struct Case {
    const char* fixture;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"approval_turn", {"call_write 智能体已退出，调用中断 failed under -"}},
      {"subagent_approval_turn",
       {"call_sub 智能体已退出，调用中断 failed under -",
        "call_wc 智能体已退出，调用中断 failed under call_sub"}},
  };
  std::vector<std::pair<int64_t, std::vector<std::string>>> shown;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const int64_t task = new_task();
    seen_.clear();
    ordinal_ = 0;  // the task's first message
    ASSERT_TRUE(send(task, std::string("fixture:") + c.fixture).contains("ok"));
    ASSERT_FALSE(wait_event(display(task, "permission_request")).is_null());
    const pid_t server = log_of("started").back()["pid"];
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_TRUE(testkit::gone_within(server));
    ASSERT_FALSE(wait_event(status(task, "error")).is_null());
    std::this_thread::sleep_for(200ms);
    while (auto e = ws_->next_event(100ms)) seen_.push_back(*e);
    std::map<std::string, Json> ended;
    for (const auto& r : displays(task, "tool_result")) ended[r.value("tool_use_id", "")] = r;
    std::vector<std::string> live;
    for (const auto& u : displays(task, "tool_use")) {
      auto it = ended.find(u.value("tool_use_id", ""));
      ASSERT_NE(it, ended.end()) << "a card left running: " << u.dump();
      live.push_back(card(u["tool_use_id"], u.value("parentToolUseId", Json()),
                          it->second.value("content", ""), it->second.value("is_error", false)));
    }
    EXPECT_EQ(live, c.want);
    for (const auto& n : displays(task, "system_note"))
      live.push_back("note " + n.value("text", ""));
    EXPECT_EQ(live.back(), note);
    EXPECT_EQ(loaded(task), live) << "from a new server";
    shown.emplace_back(task, live);
  }
  ws_.reset();
  program_->terminate();
  start();
  for (const auto& [task, live] : shown) EXPECT_EQ(loaded(task), live) << "after a restart";
}

TEST_F(DshTest, UnansweredPromptsGetTheSafeAnswer) {
  start({{"TW_DSH_ANSWER_TIMEOUT_MS", "800"}});
  const int64_t task = new_task();
  ASSERT_TRUE(send(task, "fixture:approval_turn").contains("ok"));
  const std::string rpc = wait_event(display(task, "permission_request"))["payload"]["request_id"];
  Json resolved = wait_event(display(task, "interaction_resolved"));
  EXPECT_EQ(resolved["payload"], (Json{{"kind", "interaction_resolved"}, {"request_id", rpc}, {"behavior", "deny"}}));
  EXPECT_EQ(wait_event(display(task, "system_note"))["payload"]["text"], "DeepSeek Harness 权限请求等待超时，已自动拒绝");
  ASSERT_FALSE(wait_event(status(task, "success")).is_null());
  EXPECT_EQ(log_of("answered").back()["payload"]["outcome"], "rejected");
  // The user's late answer finds the prompt gone.
  EXPECT_EQ(call("respond_permission", {{"taskId", task}, {"requestId", rpc}, {"behavior", "allow"}}).value("err", ""),
            "invalid input: dsh UI 请求已过期: " + rpc);

  ASSERT_TRUE(send(task, "fixture:question_turn").contains("ok"));
  const std::string q = wait_event(display(task, "ask_user_question"))["payload"]["request_id"];
  EXPECT_EQ(wait_event(display(task, "interaction_resolved"))["payload"]["behavior"], "cancel");
  EXPECT_EQ(wait_event(display(task, "system_note"))["payload"]["text"], "DeepSeek Harness 提问等待超时，已自动取消");
  ASSERT_FALSE(wait_event(status(task, "success")).is_null());
  EXPECT_EQ(log_of("answered").back()["payload"]["answer"], (Json{{"answers", Json::array()}}));
  EXPECT_EQ(log_of("answered").back()["rpcId"], q);
}

// A question answered as an approval stays open for its real answer; a stop closes the
// prompts of the turn it ends, so no late answer revives the task and no time-out note
// follows; a server that dies mid-turn ends the turn with a note.
TEST_F(DshTest, MistypedAnswersStopsAndAServerThatDiesMidTurn) {
  start({{"TW_DSH_ANSWER_TIMEOUT_MS", "1500"}});
  const int64_t task = new_task();
  ASSERT_TRUE(send(task, "fixture:question_turn").contains("ok"));
  Json asked = wait_event(display(task, "ask_user_question"));
  const std::string q = asked["payload"]["request_id"];
  EXPECT_EQ(call("respond_permission", {{"taskId", task}, {"requestId", q}, {"behavior", "allow"}}).value("err", ""),
            "invalid input: dsh UI 请求类型不匹配: " + q);
  EXPECT_TRUE(ok("answer_question", {{"taskId", task}, {"requestId", q}, {"questions", asked["payload"]["questions"]},
                                     {"answers", {{"Color?", "Red"}, {"q2", "XL"}}}})
                  .is_null());
  ASSERT_FALSE(wait_event(status(task, "success")).is_null());
  EXPECT_EQ(log_of("answered").size(), 1u);

  ASSERT_TRUE(send(task, "fixture:approval_turn").contains("ok"));
  const std::string rpc = wait_event(display(task, "permission_request"))["payload"]["request_id"];
  EXPECT_TRUE(ok("stop_task", {{"taskId", task}}).is_null());
  Json resolved = wait_event(display(task, "interaction_resolved"));
  EXPECT_EQ(resolved["payload"], (Json{{"kind", "interaction_resolved"}, {"request_id", rpc}, {"behavior", "cancel"}}));
  ASSERT_FALSE(wait_event(status(task, "idle")).is_null());
  EXPECT_EQ(call("respond_permission", {{"taskId", task}, {"requestId", rpc}, {"behavior", "allow"}}).value("err", ""),
            "invalid input: dsh UI 请求已过期: " + rpc);
  // Past the answer time-out: no note, no second resolution, and the task stays idle.
  const size_t before = seen_.size();
  std::this_thread::sleep_for(2500ms);
  while (auto e = ws_->next_event(100ms)) seen_.push_back(*e);
  for (size_t i = before; i < seen_.size(); ++i) {
    EXPECT_FALSE(display(task, "system_note")(seen_[i])) << seen_[i].dump();
    EXPECT_FALSE(display(task, "interaction_resolved")(seen_[i])) << seen_[i].dump();
    EXPECT_FALSE(status(task, "running")(seen_[i])) << seen_[i].dump();
  }
  EXPECT_EQ(log_of("settled-by-cancel").size(), 1u);
  EXPECT_EQ(log_of("answered").size(), 1u);
  for (const auto& t : ok("list_tasks", {{"workspaceId", workspace_}})) {
    if (t["id"] == task) { EXPECT_EQ(t["status"], "idle"); }
  }

  // The server exits in the middle of a turn.
  ASSERT_TRUE(send(task, "crash").contains("ok"));
  Json note = wait_event(display(task, "system_note"));
  EXPECT_EQ(note["payload"], (Json{{"kind", "system_note"}, {"text", "DeepSeek Harness 服务已退出，本轮已中止"}, {"level", "error"}}));
  ASSERT_FALSE(wait_event(status(task, "error")).is_null());
  EXPECT_EQ(displays(task, "result").back()["is_error"], true);
  ASSERT_EQ(log_of("crash").size(), 1u);
  // The next send starts a new server.
  ASSERT_TRUE(send(task, "fixture:text_turn").contains("ok"));
  ASSERT_FALSE(wait_event(status(task, "success")).is_null());
  EXPECT_EQ(log_of("started").size(), 2u);
}

TEST_F(DshTest, OneServerForConcurrentFirstSendsRestartAfterDeathNoneAfterExit) {
  start();
  std::vector<int64_t> tasks;
  for (int i = 0; i < 10; ++i) tasks.push_back(new_task("t" + std::to_string(i)));
  // Ten first sends at once, each on its own connection, all before any server runs.
  std::vector<std::thread> threads;
  std::vector<Json> answers(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    threads.emplace_back([&, i] {
      WsClient ws(program_->port(), window_options(*program_));
      Json part = {{"kind", "text"}, {"text", "fixture:text_turn"}};
      answers[i] = ws.call("send_message", {{"taskId", tasks[i]}, {"parts", {part}}, {"displaySegments", {part}}}, 60s);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_TRUE(a.contains("ok")) << a.dump();
  ASSERT_EQ(log_of("started").size(), 1u);
  EXPECT_EQ(log_of("rpc", "session.create").size(), 10u);
  std::set<int64_t> done;
  ASSERT_FALSE(wait_event([&](const Json& e) {
                 if (e["event"] == "task/status" && e["payload"]["status"] == "success") done.insert(e["payload"]["taskId"].get<int64_t>());
                 return done.size() == tasks.size();
               }).is_null());

  // Killed from outside: the next send starts a new server, which resumes the session.
  const pid_t first = log_of("started")[0]["pid"];
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(testkit::gone_within(first));
  ASSERT_TRUE(send(tasks[0], "fixture:text_turn").contains("ok"));
  ASSERT_FALSE(wait_event(status(tasks[0], "success")).is_null());
  auto started = log_of("started");
  ASSERT_EQ(started.size(), 2u);
  const pid_t second = started[1]["pid"];
  EXPECT_NE(second, first);
  EXPECT_EQ(log_of("rpc", "session.create").size(), 10u);  // the task's session was kept

  // Exit ends the server's tree.
  ws_.reset();
  program_->terminate();
  EXPECT_TRUE(testkit::gone_within(second, 5s));
}

// A turn the user interrupts with no call open, one whose server dies and one interrupted
// again: the server's history holds no end of either, and the notes the chat showed at each
// end read back there, from the server, from a new server after the death, and after a
// restart of the program.
TEST_F(DshTest, TurnEndNotesReadBackAsShownLive) {
  start();
  const int64_t task = new_task();
  std::vector<std::string> live;
  for (const char* word : {"hang", "crash", "hang"}) {
    SCOPED_TRACE(word);
    seen_.clear();
    const bool interrupt = std::string(word) == "hang";
    ASSERT_TRUE(send(task, word).contains("ok"));
    live.push_back(std::string("user ") + word);
    if (interrupt) {
      ASSERT_FALSE(wait_event(display(task, "assistant_text")).is_null());
      EXPECT_TRUE(ok("interrupt_task", {{"taskId", task}}).is_null());
    }
    ASSERT_FALSE(wait_event(display(task, "result")).is_null());
    for (const auto& n : displays(task, "system_note"))
      live.push_back("note " + n.value("text", ""));
    // The window's own note on the end of the turn it interrupted.
    if (interrupt) live.push_back("note 已被你中断");
  }
  EXPECT_EQ(live, (std::vector<std::string>{"user hang", "note 已被你中断", "user crash",
                                            "note DeepSeek Harness 服务已退出，本轮已中止",
                                            "user hang", "note 已被你中断"}));
  auto loaded = [&] {
    std::vector<std::string> out;
    for (const auto& e : ok("load_history", {{"taskId", task}})) {
      if (e.value("role", "") == "user") out.push_back("user " + e.value("text", ""));
      if (e.value("role", "") == "system_note") out.push_back("note " + e.value("text", ""));
    }
    return out;
  };
  EXPECT_EQ(loaded(), live);
  ws_.reset();
  program_->terminate();
  start();
  EXPECT_EQ(loaded(), live) << "after a restart";
}

// The user messages of a task's history, as the window would list them.
std::vector<std::string> user_texts(const Json& history) {
  std::vector<std::string> out;
  for (const auto& e : history) {
    if (e["role"] == "user") out.push_back(e["text"]);
  }
  return out;
}
std::vector<std::string> first_messages(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("message " + std::to_string(i));
  return out;
}

TEST_F(DshTest, HistoryWithSubAgentsForksAndEditAndResend) {
  start();
  // History: the sub-agent's own steps come after the main ones, filed under its call.
  const int64_t task = new_task();
  ASSERT_TRUE(send(task, "fixture:subagent_turn").contains("ok"));
  ASSERT_FALSE(wait_event(status(task, "success")).is_null());
  Json history = ok("load_history", {{"taskId", task}});
  ASSERT_TRUE(history.is_array());
  EXPECT_EQ(user_texts(history), (std::vector<std::string>{"fixture:subagent_turn"}));
  std::vector<std::string> under_call;
  for (const auto& e : history) {
    if (e.value("parentToolUseId", "") != "call_sub") continue;
    under_call.push_back(e["role"].get<std::string>() + ":" + e.value("text", e.value("name", "")));
  }
  EXPECT_EQ(under_call, (std::vector<std::string>{"thinking:Use glob.", "tool_call:Glob",
                                                  "assistant:Two folders: app, core.",
                                                  "sub_agent_prompt_injected:Also count files", "assistant:12 files."}));
  EXPECT_EQ(log_of("rpc", "subagent.history").size(), 1u);

  // Sessions of 3, 60 and 2,100 stored elements (one page, several, past the 40-page cap).
  struct Case { int elements; size_t users; };
  for (const Case& c : {Case{3, 2}, Case{60, 30}, Case{2100, 1050}}) {
    SCOPED_TRACE(c.elements);
    const int64_t id = new_task("h" + std::to_string(c.elements));
    ASSERT_TRUE(send(id, "history:" + std::to_string(c.elements)).contains("ok"));
    ASSERT_FALSE(wait_event(status(id, "success")).is_null());
    Json full = ok("load_history", {{"taskId", id}});
    EXPECT_EQ(user_texts(full), first_messages(c.users));
    if (c.elements == 2100) {
      EXPECT_EQ(call("fork_task_to_new_session", {{"taskId", id}, {"throughUserOrdinal", 0}}).value("err", ""),
                "invalid input: 无法定位第 1 条用户消息：历史分页超过 40 页上限");
      continue;
    }
    for (size_t n : {size_t{0}, size_t{1}, c.users - 1}) {
      SCOPED_TRACE(n);
      Json forked = ok("fork_task_to_new_session", {{"taskId", id}, {"throughUserOrdinal", n}});
      EXPECT_EQ(forked["cli_kind"], "dsh");
      EXPECT_EQ(forked["dsh_preset"], "standard");
      EXPECT_EQ(forked["title"], "h" + std::to_string(c.elements) + "（分叉）");
      // The forked session on the server holds the conversation up to that message.
      EXPECT_EQ(user_texts(ok("load_history", {{"taskId", forked["id"]}})), first_messages(n));
    }
    EXPECT_EQ(call("fork_task_to_new_session", {{"taskId", id}, {"throughUserOrdinal", c.users}}).value("err", ""),
              "invalid input: 无法定位第 " + std::to_string(c.users + 1) + " 条用户消息，可能历史已压缩");
    // Edit and resend: the task itself now names a session forked before message n.
    const size_t n = c.users / 2;
    EXPECT_TRUE(ok("fork_session_at_user_message", {{"taskId", id}, {"userMessageIndex", n}}).is_null());
    EXPECT_EQ(user_texts(ok("load_history", {{"taskId", id}})), first_messages(n));
  }
  const int64_t never = new_task("never");
  EXPECT_EQ(call("fork_session_at_user_message", {{"taskId", never}, {"userMessageIndex", 0}}).value("err", ""),
            "not found: no dsh session for task " + std::to_string(never));
  EXPECT_TRUE(ok("load_history", {{"taskId", never}}).empty());
}

TEST_F(DshTest, HistoryWithASubAgentTheServerNoLongerKnows) {
  start({{"FAKE_DSH_MODE", "ghost-child"}});
  const int64_t task = new_task();
  ASSERT_TRUE(send(task, "fixture:subagent_turn").contains("ok"));
  ASSERT_FALSE(wait_event(status(task, "success")).is_null());
  // The unknown child takes the first subagent call's place and is skipped; the real one
  // has no call left to sit under, so the main history comes back alone.
  Json history = ok("load_history", {{"taskId", task}});
  ASSERT_TRUE(history.is_array());
  for (const auto& e : history) EXPECT_FALSE(e.contains("parentToolUseId")) << e.dump();
  EXPECT_EQ(user_texts(history), (std::vector<std::string>{"fixture:subagent_turn"}));
  auto asked = log_of("rpc", "subagent.history");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["payload"]["childSessionId"], "ses_gone");
  EXPECT_NE(program_->stderr_text().find("子代理历史拉取失败(跳过): child=ses_gone"), std::string::npos);
}

TEST_F(DshTest, PageStatusFeaturesAndPlugins) {
  start({{"FAKE_DSH_VERSION", "dsh/0.4.2 linux-x64"}});
  const fs::path home = root_.path() / "home" / ".dsh";
  Json status = ok("dsh_page_status", Json::object());
  EXPECT_EQ(status, (Json{{"installed", true}, {"version", "0.4.2"}, {"resolvedPath", (fake_dir() / "dsh").string()},
                          {"dshHome", home.string()}, {"profileDir", (home / "profiles" / "web").string()}}));
  auto mcp = [&] { return ok("dsh_features", Json::object())[0]["state"]; };
  EXPECT_EQ(mcp(), "missing");
  EXPECT_EQ(ok("dsh_plugins_list", Json::object()), Json::array());

  EXPECT_TRUE(ok("dsh_plugin_install", {{"package", "@deepseek-ai/dsh-mcp-client"}}).is_null());
  EXPECT_EQ(mcp(), "installed");
  EXPECT_EQ(ok("dsh_plugins_list", Json::object()),
            Json::parse(R"([{"name":"@deepseek-ai/dsh-mcp-client","version":"^1.0.0","isBundle":false}])"));
  EXPECT_EQ(call("dsh_plugin_install", {{"package", "no-such-package"}}).value("err", ""),
            "invalid input: npm error code E404\nnpm error 404 Not Found - GET no-such-package");
  EXPECT_EQ(call("dsh_plugin_install", {{"package", "-g"}}).value("err", ""), "invalid input: 非法插件包名: -g");
  EXPECT_TRUE(ok("dsh_plugin_remove", {{"package", "@deepseek-ai/dsh-mcp-client"}}).is_null());
  EXPECT_EQ(mcp(), "missing");
  std::vector<std::string> runs;
  for (const auto& l : log_of("plugin")) runs.push_back(l["operation"].get<std::string>() + " " + l["package"].get<std::string>());
  // The refused name never reached dsh.
  EXPECT_EQ(runs, (std::vector<std::string>{"add @deepseek-ai/dsh-mcp-client", "add no-such-package",
                                            "remove @deepseek-ai/dsh-mcp-client"}));

  testkit::write_file(home / "profiles" / "web" / "package.json", "{not json");
  EXPECT_EQ(call("dsh_features", Json::object()).value("err", "").rfind("invalid input: " + (home / "profiles" / "web" / "package.json").string() + " 不是有效 JSON: ", 0), 0u);
}

TEST_F(DshTest, AHungPluginInstallIsKilled) {
  start({{"FAKE_DSH_HANG", "plugin"}, {"TW_DSH_PLUGIN_TIMEOUT_MS", "3000"}});
  // The hung install runs on a second connection; a plugin command sent meanwhile is
  // refused at once instead of running a second dsh on the same profile.
  WsClient other(program_->port(), window_options(*program_));
  Json first;
  auto started = std::chrono::steady_clock::now();
  std::thread hung([&] { first = other.call("dsh_plugin_install", {{"package", "slow-package"}}, 60s); });
  ASSERT_TRUE(testkit::eventually([&] { return !log_of("plugin").empty(); }));
  EXPECT_EQ(call("dsh_plugin_remove", {{"package", "other-package"}}).value("err", ""),
            "invalid input: 已有 dsh 插件命令在运行，请等它结束后再试");
  hung.join();
  EXPECT_EQ(first.value("err", "").rfind("invalid input: dsh plugin add 退出码 ", 0), 0u) << first.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_EQ(log_of("plugin").size(), 1u);
  const pid_t pid = log_of("plugin")[0]["pid"];
  EXPECT_TRUE(testkit::gone_within(pid));
  // Once the killed run is over, the next command runs (and, hanging too, is killed in turn).
  EXPECT_EQ(call("dsh_plugin_remove", {{"package", "slow-package"}}).value("err", "").rfind("invalid input: dsh plugin remove 退出码 ", 0), 0u);
  EXPECT_EQ(log_of("plugin").size(), 2u);
}

TEST_F(DshTest, ServerThatCannotStartAndTaskWithoutPreset) {
  start({{"FAKE_DSH_MODE", "exit-on-start"}});
  Json task = ok("create_task", {{"workspaceId", workspace_}, {"title", "x"}, {"model", "sonnet"}, {"effort", "high"},
                                 {"permissionMode", "default"}, {"cliKind", "dsh"}});
  // No preset: refused before any server starts, and the task ends in error.
  EXPECT_EQ(send(task["id"], "hi").value("err", ""), "invalid input: 请先为 DeepSeek Harness 选择 Agent 预设");
  ASSERT_FALSE(wait_event(status(task["id"], "error")).is_null());
  EXPECT_TRUE(log_of("started").empty());

  const int64_t id = new_task();
  EXPECT_EQ(send(id, "hi").value("err", ""), "invalid input: dsh web 启动后退出(exit code: 1)");
  ASSERT_FALSE(wait_event(status(id, "error")).is_null());
  EXPECT_EQ(displays(id, "system_note").back()["text"], "invalid input: dsh web 启动后退出(exit code: 1)");
}

}  // namespace
}  // namespace tw::testing
