// The answers to Claude Code prompts: the exact lines the CLI reads, the events every
// viewer gets, and the answers that must write nothing.
#include "tasks/respond/respond.h"
#include "support/capture_stderr.h"

#include "drivers/dsh/dsh.h"
#include "drivers/hermes/hermes.h"
#include "drivers/kimi/kimi.h"
#include "drivers/opencode/opencode.h"
#include "store/db.h"
#include "store/permission_answers.h"
#include "store/tasks.h"
#include "support/family_rows.h"
#include "tasks/send/test_fixture.h"

namespace tw::respond {
namespace {

// The program's start registers the families' CLI rows; these commands name a CLI by them.
[[maybe_unused]] const bool kFamilies = (testkit::register_family_cli_rows(), true);

using send::testing::can_use_tool;
using send::testing::read_control;
using send::testing::read_user;
using send::testing::result_line;
using send::testing::step_write;
using store::TaskStatus;

class RespondTest : public send::testing::CommandFixture {
 protected:
  void SetUp() override {
    app_.manage(settings_);
    driver::registry(app_).add(store::CliKind::kDsh, std::make_shared<dsh::DshAgent>());
    start([](dispatch::Dispatcher& d) { register_commands(d); });
    opencode::install(app_);
    kimi::install(app_);
    hermes::install(app_);
  }
  std::shared_ptr<claude::AnswerSettings> settings_ = std::make_shared<claude::AnswerSettings>();

  Json permission_args(const std::string& id, const std::string& behavior,
                       std::optional<std::string> message = std::nullopt) {
    Json a = {{"taskId", task_}, {"requestId", id}, {"behavior", behavior}};
    if (message) a["message"] = *message;
    return a;
  }
  // Waits for the prompt `id` (an event of the given kind carrying that request id).
  bool wait_prompt(const std::string& kind, const std::string& id) {
    const std::string name = "event/" + std::to_string(task_);
    return sink_.wait_for([&](const std::vector<send::testing::Recorded>& evs) {
      for (const auto& e : evs) {
        if (e.name == name && e.payload.value("kind", "") == kind && e.payload.value("request_id", "") == id) return true;
      }
      return false;
    });
  }
  // The events of this task (status and display) since the last clear, as short texts.
  std::vector<std::string> trail() {
    std::vector<std::string> out;
    for (auto& e : sink_.snapshot()) {
      if (e.name == "task/status" && e.payload["taskId"] == task_) out.push_back("status " + e.payload["status"].get<std::string>());
      if (e.name == "event/" + std::to_string(task_) && e.payload["kind"] == "interaction_resolved") {
        out.push_back("resolved " + e.payload.dump());
      }
    }
    return out;
  }
  // The answer's own events: the running mark and the prompt's close. An agent that ends its
  // turn as soon as it reads the answer may be seen finishing before the close is sent.
  std::vector<std::string> answer_trail() {
    std::vector<std::string> out = trail();
    std::erase(out, std::string("status success"));
    if (out.size() > 2) out.resize(2);
    return out;
  }
};

TEST_F(RespondTest, PermissionAnswersWriteExactLinesAndUnknownIdsWriteNothing) {
  // Answers are taken while the terminal mode holds the task.
  hooks_->tui_holds_task = [](int64_t) { return true; };
  const Json input = {{"command", "ls"}};
  struct Case {
    std::string behavior;
    std::optional<std::string> message;
    Json line;
  };
  std::vector<Case> cases = {
      {"allow", std::nullopt, claude::claude_allow_response("r0", input)},
      {"allow_always", std::nullopt, claude::claude_allow_response("r1", input)},
      {"deny", std::nullopt, claude::claude_deny_response("r2", "用户拒绝")},
      {"deny", "继续规划", claude::claude_deny_response("r3", "继续规划")},
      {"deny", "", claude::claude_deny_response("r4", "")},
      {"Allow", std::nullopt, claude::claude_deny_response("r5", "用户拒绝")},
      {"allow ", "why", claude::claude_deny_response("r6", "why")},
  };
  std::vector<Json> run = {read_user()};
  for (size_t i = 0; i < cases.size(); ++i) {
    run.push_back(step_write(can_use_tool("r" + std::to_string(i), "Bash", input)));
    run.push_back(read_control());
  }
  run.push_back(step_write(result_line()));
  scenario({run});
  hooks_->tui_holds_task = nullptr;
  ASSERT_TRUE(call("send_message", send_args("go")).ok);
  hooks_->tui_holds_task = [](int64_t) { return true; };

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string id = "r" + std::to_string(i);
    SCOPED_TRACE(id + " " + c.behavior);
    ASSERT_TRUE(wait_prompt("permission_request", id));
    sink_.clear();
    if (i == 0) {
      // Another id, and a question answer, leave the pending prompt alone.
      EXPECT_TRUE(call("respond_permission", permission_args("r-other", "allow")).ok);
      EXPECT_TRUE(call("answer_question", Json{{"taskId", task_}, {"requestId", id}, {"questions", Json::array()},
                                               {"answers", Json::object()}})
                      .ok);
      EXPECT_EQ(trail(), (std::vector<std::string>{
                             R"(resolved {"behavior":"allow","kind":"interaction_resolved","request_id":"r-other"})",
                             R"(resolved {"answers":{},"kind":"interaction_resolved","request_id":"r0"})"}));
      EXPECT_EQ(stdin_lines().size(), 1u);
      sink_.clear();
    }
    Json args = permission_args(id, c.behavior, c.message);
    if (i == 1) args["planNextMode"] = "acceptEdits";
    send::testing::Answer a = call("respond_permission", args);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
    ASSERT_TRUE(wait_stdin(i + 2));
    EXPECT_EQ(stdin_lines()[i + 1], claude::line_text(c.line));
    Json resolved = {{"kind", "interaction_resolved"}, {"request_id", id}, {"behavior", c.behavior}};
    EXPECT_EQ(answer_trail(), (std::vector<std::string>{"status running", "resolved " + resolved.dump()}));
    if (i + 1 < cases.size()) { EXPECT_EQ(stored_status(), TaskStatus::kRunning); }
  }
  ASSERT_TRUE(wait_last_status("success"));
  // A second answer to an answered prompt writes nothing.
  size_t lines = stdin_lines().size();
  EXPECT_TRUE(call("respond_permission", permission_args("r0", "allow")).ok);
  EXPECT_EQ(stdin_lines().size(), lines);
  EXPECT_EQ(stored_status(), TaskStatus::kSuccess);
  // Each answer to a waiting prompt is kept for a reloaded history, as the window words it:
  // what does not allow denies. A plan's approval (r1), an answer to no waiting prompt and
  // r0's, whose card the question answer to its id had closed, are not kept.
  std::vector<std::string> kept;
  {
    auto c = state_->db->lock();
    for (const auto& r : store::list_permission_answers(*c, task_))
      kept.push_back(r.behavior + " " + r.tool_name);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"deny Bash", "deny Bash", "deny Bash", "deny Bash",
                                            "deny Bash"}));
}

// An answer that cannot be kept still reaches the agent, and the failure is logged.
TEST_F(RespondTest, AnAnswerThatCannotBeKeptStillReachesTheAgent) {
  const Json input = {{"command", "ls"}};
  scenario({{read_user(), step_write(can_use_tool("r1", "Bash", input)), read_control(),
             step_write(result_line())}});
  ASSERT_TRUE(call("send_message", send_args("go")).ok);
  ASSERT_TRUE(wait_prompt("permission_request", "r1"));
  {
    auto c = state_->db->lock();
    store::exec(*c, "DROP TABLE task_permission_answers");
  }
  ::tw::testing::capture_stderr();
  send::testing::Answer a = call("respond_permission", permission_args("r1", "allow"));
  const std::string err = ::tw::testing::captured_stderr();
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_TRUE(wait_stdin(2));
  EXPECT_EQ(stdin_lines()[1], claude::line_text(claude::claude_allow_response("r1", input)));
  EXPECT_NE(
      err.find("[respond_permission] answer of task " + std::to_string(task_) + " not kept: "),
      std::string::npos)
      << err;
}

TEST_F(RespondTest, QuestionsAreAnsweredAndDiscussed) {
  const Json questions = Json::array({{{"question", "Color?"}, {"options", {{{"label", "Red"}}, {{"label", "Blue"}}}}}});
  scenario({{read_user(), step_write(can_use_tool("q1", "AskUserQuestion", Json{{"questions", questions}})),
             read_control(), step_write(can_use_tool("q2", "AskUserQuestion", Json{{"questions", questions}})),
             read_control(), step_write(result_line())}});
  ASSERT_TRUE(call("send_message", send_args("ask me")).ok);

  ASSERT_TRUE(wait_prompt("ask_user_question", "q1"));
  sink_.clear();
  // The permission path does not answer a question.
  EXPECT_TRUE(call("respond_permission", permission_args("q1", "allow")).ok);
  EXPECT_EQ(stdin_lines().size(), 1u);
  sink_.clear();
  const Json answers = {{"Color?", "Red"}};
  send::testing::Answer a = call("answer_question", Json{{"taskId", task_}, {"requestId", "q1"}, {"questions", questions},
                                                   {"answers", answers}});
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_TRUE(wait_stdin(2));
  EXPECT_EQ(stdin_lines()[1], claude::line_text(claude::claude_answer_response("q1", questions, answers)));
  EXPECT_EQ(stdin_lines()[1],
            R"({"response":{"request_id":"q1","response":{"behavior":"allow","updatedInput":{"answers":{"Color?":"Red"},"questions":[{"options":[{"label":"Red"},{"label":"Blue"}],"question":"Color?"}]}},"subtype":"success"},"type":"control_response"})"
            "\n");
  EXPECT_EQ(trail(), (std::vector<std::string>{
                         "status running",
                         R"(resolved {"answers":{"Color?":"Red"},"kind":"interaction_resolved","request_id":"q1"})"}));

  ASSERT_TRUE(wait_prompt("ask_user_question", "q2"));
  sink_.clear();
  const Json selected = {{"Color?", {"Red", "Blue"}}};
  a = call("discuss_question", Json{{"taskId", task_}, {"requestId", "q2"}, {"questions", questions},
                                     {"selected", selected}});
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_TRUE(wait_stdin(3));
  EXPECT_EQ(stdin_lines()[2],
            claude::line_text(claude::claude_deny_response("q2", discuss_clarify_text(questions, selected))));
  EXPECT_EQ(answer_trail(), (std::vector<std::string>{
                         "status running",
                         R"(resolved {"behavior":"discuss","kind":"interaction_resolved","request_id":"q2"})"}));
  ASSERT_TRUE(wait_last_status("success"));
  EXPECT_FALSE(driver_->pending_interaction(task_).has_value());
}

TEST_F(RespondTest, AQoderPromptIsAnsweredLikeAClaudeCodeOne) {
  with_store([&](store::Conn& c) { store::set_task_cli_kind(c, task_, store::CliKind::kQoder); });
  scenario({{read_user(), step_write(can_use_tool("p1", "Bash", {{"command", "pwd"}})), read_control(),
             step_write(result_line())}});
  ASSERT_TRUE(call("send_message", send_args("go")).ok);
  ASSERT_TRUE(wait_prompt("permission_request", "p1"));
  sink_.clear();
  send::testing::Answer a = call("respond_permission", permission_args("p1", "deny", "不行"));
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_TRUE(wait_stdin(2));
  EXPECT_EQ(stdin_lines()[1],
            R"({"response":{"request_id":"p1","response":{"behavior":"deny","message":"不行"},"subtype":"success"},"type":"control_response"})"
            "\n");
  EXPECT_EQ(answer_trail(), (std::vector<std::string>{
                          "status running",
                          R"(resolved {"behavior":"deny","kind":"interaction_resolved","request_id":"p1"})"}));
  ASSERT_TRUE(wait_last_status("success"));
  EXPECT_EQ(stored_status(), TaskStatus::kSuccess);
}

// An agent that stops reading its input never gets the answer: after the (shortened)
// time the answer gives up, ends the process, closes the prompt as refused and leaves the
// task in error, in the store and in the window.
TEST_F(RespondTest, AnAnswerTheAgentDoesNotReadInTimeEndsTheTurnSafely) {
  settings_->answer_write_timeout = std::chrono::milliseconds(200);
  // Larger than any pipe buffer, so the write cannot finish while nobody reads.
  const std::string big(4 << 20, 'x');
  const Json questions = Json::array({{{"question", "Color?"}}});
  struct Case {
    const char* name;
    Json prompt;
    std::string prompt_kind;
    std::string command;
    Json args;
    std::string closed_as;
  };
  const Case cases[] = {
      {"permission", can_use_tool("r1", "Bash", {{"command", "ls"}}), "permission_request", "respond_permission",
       {{"taskId", task_}, {"requestId", "r1"}, {"behavior", "deny"}, {"message", big}}, "deny"},
      {"question", can_use_tool("q1", "AskUserQuestion", {{"questions", questions}}), "ask_user_question",
       "answer_question",
       {{"taskId", task_}, {"requestId", "q1"}, {"questions", questions}, {"answers", {{"Color?", big}}}}, "cancel"},
      {"discussion", can_use_tool("q1", "AskUserQuestion", {{"questions", questions}}), "ask_user_question",
       "discuss_question",
       {{"taskId", task_}, {"requestId", "q1"}, {"questions", questions}, {"selected", {{"Color?", big}}}}, "cancel"},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario({{read_user(), step_write(c.prompt), Json{{"hang", true}}}});
    sink_.clear();
    ASSERT_TRUE(call("send_message", send_args("go")).ok);
    ++sent;
    const std::string id = c.args["requestId"];
    ASSERT_TRUE(wait_prompt(c.prompt_kind, id));
    sink_.clear();

    send::testing::Answer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "internal: Claude Code 应答写入超时");
    EXPECT_FALSE(has_process());
    EXPECT_EQ(stored_status(), TaskStatus::kError);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "error"}));
    std::vector<std::string> kinds;
    for (const auto& e : task_events()) kinds.push_back(e["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"interaction_resolved", "system_note", "result"}));
    Json closed = {{"kind", "interaction_resolved"}, {"request_id", id}, {"behavior", c.closed_as}};
    EXPECT_EQ(task_events().at(0), closed);
    EXPECT_EQ(task_events().at(1)["level"], "error");
    // The agent read its user message and nothing of the answer.
    EXPECT_EQ(stdin_lines().size(), sent);
  }
}

TEST_F(RespondTest, WithoutAProcessNothingIsWrittenAndTheStatusStays) {
  with_store([&](store::Conn& c) { store::set_task_status(c, task_, TaskStatus::kSuccess); });
  send::testing::Answer a = call("respond_permission", permission_args("r1", "allow"));
  EXPECT_TRUE(a.ok) << a.value;
  EXPECT_EQ(trail(), (std::vector<std::string>{
                         R"(resolved {"behavior":"allow","kind":"interaction_resolved","request_id":"r1"})"}));
  sink_.clear();
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"answer_question",
       {{"taskId", task_}, {"requestId", "q1"}, {"questions", Json::array()}, {"answers", Json::object()}},
       "internal: no live process"},
      {"discuss_question",
       {{"taskId", task_}, {"requestId", "q1"}, {"questions", Json::array()}, {"selected", Json::object()}},
       "internal: no live process"},
      {"respond_permission", {{"taskId", 424242}, {"requestId", "r"}, {"behavior", "allow"}},
       "not found: task 424242"},
      {"respond_permission",
       {{"taskId", task_}, {"requestId", "r"}, {"behavior", "allow"}, {"planNextMode", "sometimes"}},
       "invalid args `planNextMode` for command `respond_permission`: unknown variant `sometimes`, expected one of "
       "`default`, `plan`, `acceptEdits`, `auto`, `dontAsk`, `bypassPermissions`"},
      {"respond_permission", {{"taskId", task_}, {"requestId", "r"}},
       "invalid args `behavior` for command `respond_permission`: command respond_permission missing required key "
       "behavior"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    EXPECT_EQ(call(c.command, c.args).value, c.error);
  }
  EXPECT_TRUE(trail().empty());
  EXPECT_EQ(stored_status(), TaskStatus::kSuccess);
  EXPECT_FALSE(std::filesystem::exists(log_ / "stdin.jsonl"));
}

TEST_F(RespondTest, FamiliesWithoutADriverAreRefusedByName) {
  struct Case {
    store::CliKind kind;
    std::string product;
  };
  const Case cases[] = {{store::CliKind::kOpencode, "OpenCode CLI"},
                        {store::CliKind::kKimi, "Kimi Code"},  {store::CliKind::kHermes, "Hermes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    with_store([&](store::Conn& conn) {
      store::set_task_cli_kind(conn, task_, c.kind);
      store::set_task_status(conn, task_, TaskStatus::kIdle);
    });
    const std::string want = "invalid input: " + c.product + " 的驱动尚未接入，暂不能应答";
    // OpenCode answers permissions through its driver; an id it never asked is refused.
    // Kimi Code and Hermes answer through the ACP driver, which needs a live agent and a
    // numeric JSON-RPC id.
    const bool acp = c.kind == store::CliKind::kKimi || c.kind == store::CliKind::kHermes;
    EXPECT_EQ(call("respond_permission", permission_args("1", "allow")).value,
              c.kind == store::CliKind::kOpencode ? std::string("not found: permission request 1")
              : acp                               ? std::string("internal: kimi 进程未启动")
                                                  : want);
    if (acp) {
      EXPECT_EQ(call("respond_permission", permission_args("-1", "allow")).value,
                "invalid input: kimi 权限 request_id 非数字: -1");
    }
    // OpenCode answers its questions too: an id it never asked is refused the same way.
    EXPECT_EQ(call("answer_question", Json{{"taskId", task_}, {"requestId", "1"}, {"questions", nullptr},
                                           {"answers", nullptr}})
                  .value,
              c.kind == store::CliKind::kOpencode ? std::string("not found: question request 1") : want);
    EXPECT_EQ(call("discuss_question", Json{{"taskId", task_}, {"requestId", "1"}, {"questions", nullptr},
                                            {"selected", nullptr}})
                  .value,
              want);
    EXPECT_EQ(stored_status(), TaskStatus::kIdle);
  }
  EXPECT_TRUE(trail().empty());
}

TEST_F(RespondTest, DshAnswersWithoutAServerFailAndLeaveTheStatus) {
  with_store([&](store::Conn& conn) {
    store::set_task_cli_kind(conn, task_, store::CliKind::kDsh);
    store::set_task_status(conn, task_, TaskStatus::kSuccess);
  });
  const std::string want = "not found: dsh web 实例未运行";
  EXPECT_EQ(call("respond_permission", permission_args("1", "allow")).value, want);
  EXPECT_EQ(call("answer_question", Json{{"taskId", task_}, {"requestId", "1"}, {"questions", nullptr},
                                         {"answers", nullptr}})
                .value,
            want);
  EXPECT_EQ(call("discuss_question", Json{{"taskId", task_}, {"requestId", "1"}, {"questions", nullptr},
                                          {"selected", nullptr}})
                .value,
            want);
  // Shown running while the answer was tried, then back: no turn would ever end it.
  EXPECT_EQ(stored_status(), TaskStatus::kSuccess);
}

}  // namespace
}  // namespace tw::respond
