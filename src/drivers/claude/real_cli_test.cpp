// The driver against the real Claude Code CLI (tests/peers, pinned in its package.json),
// offline: the CLI talks to a loopback fake of the Messages API that the test starts, and
// every other address it might try goes through a proxy that is that same fake.
#include "drivers/claude/test_fixture.h"
#include "support/fake_model.h"

namespace tw::claude {
namespace {

const fs::path kPeers = testkit::peers_dir();

class RealClaudeTest : public testing::DriverTest {
 protected:
  void SetUp() override {
    cli_ = kPeers / "node_modules" / ".bin" / "claude";
    if (!fs::exists(cli_)) GTEST_SKIP() << "tests/peers/node_modules is missing (run scripts/setup): " << cli_;
    DriverTest::SetUp();
    fs::create_directories(root_ / "tmp");
    server_.emplace(root_ / "api.log", "fake_anthropic.py");
    port_ = server_->port();
    {
      auto c = store_.lock();
      store::set_cli_path(*c, CliKind::kClaude, cli_.string());
    }
    auto s = services();
    s.base_env = [this] {
      auto env = platform::Environment::current();
      env.set("HOME", home_.string());
      env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
      env.set("DISABLE_TELEMETRY", "1");
      env.set("DISABLE_AUTOUPDATER", "1");
      env.set("IS_SANDBOX", "1");
      // The CLI keeps background output files under its temporary folder.
      env.set("TMPDIR", (root_ / "tmp").string());
      env.unset("ANTHROPIC_AUTH_TOKEN");
      for (const auto& [k, v] : extra_env_) env.set(k, v);
      return env;
    };
    make_driver(std::move(s));
  }

  void TearDown() override {
    DriverTest::TearDown();
    server_.reset();
  }

  SendTurn turn(const char* text) {
    SendTurn t;
    t.task_id = task_;
    t.parts = {session::seg::Text{text}};
    t.segments = {session::seg::Text{text}};
    t.launch.provider.model = "sonnet";
    t.launch.provider.base_url = "http://127.0.0.1:" + std::to_string(port_);
    t.launch.provider.api_key = "sk-tarnwheel-test";
    t.launch.provider.api_key_style = true;
    t.launch.proxy = ProxyEnv{"http://127.0.0.1:" + std::to_string(port_), std::nullopt};
    t.cwd = work_.string();
    // As the send entry does: the turn continues the session the task holds.
    t.session_id = task().claude_session_id;
    return t;
  }

  // The events of the task without the lines the mapping does not place, which are kept
  // aside to be reported.
  std::vector<Json> placed(std::vector<std::string>* unplaced) {
    std::vector<Json> out;
    for (auto& e : task_events()) {
      if (e["kind"] == "unknown") {
        Json raw = Json::parse(e["raw"].get<std::string>(), nullptr, false);
        std::string what = raw.is_discarded() ? "not json" : raw.value("type", "?") + "/" + raw.value("subtype", "");
        unplaced->push_back(what);
        continue;
      }
      out.push_back(e);
    }
    return out;
  }

  fs::path cli_;
  std::map<std::string, std::string> extra_env_;
  std::optional<testkit::FakeModel> server_;
  int port_ = 0;
};

std::string summary(const std::vector<Json>& events) {
  std::string out;
  for (const auto& e : events) {
    out += e["kind"].get<std::string>();
    if (e.contains("text")) out += "(" + e["text"].get<std::string>() + ")";
    if (e.contains("name")) out += "(" + e["name"].get<std::string>() + ")";
    if (e["kind"] == "tool_result") out += "(" + e["content"].get<std::string>() + ")";
    if (e["kind"] == "result") out += e["is_error"].get<bool>() ? "(error)" : "(ok)";
    out += " ";
  }
  return out;
}

// An API that refuses the key: the CLI retries (twice here, ten times by default) and
// reports each retry, which reaches the window as a retry event, not as a raw line; the
// turn then ends as the CLI's error.
TEST_F(RealClaudeTest, RefusedKeyRetriesAreReportedThenTheTurnFails) {
  const auto limit = std::chrono::seconds(90);
  server_.emplace(root_ / "api401.log", "fake_anthropic.py",
                  std::map<std::string, std::string>{{"FAKE_API_KEY", "sk-the-right-key"}});
  port_ = server_->port();
  extra_env_["CLAUDE_CODE_MAX_RETRIES"] = "2";
  run(driver_->claude_send_turn(turn("hi there")));
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 1, limit)) << testing::read_file(root_ / "api401.log");
  ASSERT_TRUE(sink_.wait_status(task_, 1, limit));
  std::vector<std::string> unplaced;
  auto events = placed(&unplaced);
  EXPECT_EQ(std::count(unplaced.begin(), unplaced.end(), "system/api_retry"), 0);
  std::vector<Json> retries;
  for (auto& e : events) {
    if (e["kind"] == "api_retry") retries.push_back(e);
  }
  ASSERT_EQ(retries.size(), 2u) << summary(events);
  for (size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i]["attempt"], i + 1);
    EXPECT_EQ(retries[i]["max_retries"], 2);
    EXPECT_EQ(retries[i]["error_status"], 401);
    EXPECT_EQ(retries[i]["error"], "authentication_failed");
    EXPECT_GT(retries[i]["retry_delay_ms"].get<uint64_t>(), 0u);
  }
  EXPECT_NE(summary(events).find("result(error)"), std::string::npos) << summary(events);
  // The CLI's closing words ("Invalid API key · …") are the turn's error row, not a reply.
  bool error_row = false;
  for (auto& e : events) {
    EXPECT_NE(e["kind"], "assistant_text") << summary(events);
    error_row |= e["kind"] == "system_note" && e.value("level", "") == "error" &&
                 e.value("text", "").find("API key") != std::string::npos;
  }
  EXPECT_TRUE(error_row) << summary(events);
  EXPECT_NE(server_->log().find("\"api_key\": \"sk-tarnwheel-test\""), std::string::npos) << server_->log();
}

TEST_F(RealClaudeTest, PlainTurnThenToolTurnWithPermissionPrompt) {
  const auto limit = std::chrono::seconds(90);
  run(driver_->claude_send_turn(turn("hi there")));
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 1, limit)) << testing::read_file(root_ / "api.log");
  ASSERT_TRUE(sink_.wait_status(task_, 1, limit));

  std::vector<std::string> unplaced;
  auto events = placed(&unplaced);
  EXPECT_EQ(summary(events), "init assistant_text(Hello from ) assistant_text(the fake model.) usage result(ok) ");
  ASSERT_FALSE(events.empty());
  std::string session_id = events[0]["session_id"];
  EXPECT_FALSE(session_id.empty());
  EXPECT_EQ(task().claude_session_id, session_id);
  EXPECT_EQ(task().status, store::TaskStatus::kSuccess);
  EXPECT_EQ(events[3]["usage"]["input_tokens"], 12);
  std::cout << "[ real CLI ] lines mapped to unknown in the plain turn: " << Json(unplaced).dump() << "\n";

  // The second turn reuses the process; the Bash call asks for permission over stdio.
  sink_.clear();
  run(driver_->claude_send_turn(turn("please RUN_TOOL now")));
  ASSERT_TRUE(sink_.wait_kind(task_, "permission_request", 1, limit)) << testing::read_file(root_ / "api.log");
  Json request;
  for (auto& e : task_events()) {
    if (e["kind"] == "permission_request") request = e;
  }
  EXPECT_EQ(request["tool_name"], "Bash");
  EXPECT_EQ(request["input"]["command"], "touch tw-tool-marker && echo tw-tool-ok");
  // The prompt names the tool call it asks about: a kept answer's note is put back after it.
  std::string asked_call;
  for (auto& e : task_events()) {
    if (e["kind"] == "tool_use" && e["name"] == "Bash") asked_call = e["tool_use_id"];
  }
  EXPECT_FALSE(asked_call.empty());
  EXPECT_EQ(request.value("tool_use_id", ""), asked_call);
  driver_->clear_pending_permission(task_);
  run(driver_->claude_write_line(task_, claude_allow_response(request["request_id"].get<std::string>(), request["input"])));
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 1, limit));
  ASSERT_TRUE(sink_.wait_status(task_, 1, limit));

  unplaced.clear();
  events = placed(&unplaced);
  EXPECT_EQ(summary(events),
            "init assistant_text(Running it.) tool_use(Bash) permission_request tool_result(tw-tool-ok) "
            "assistant_text(Tool finished.) usage result(ok) ");
  // The CLI announces its session again at every turn.
  EXPECT_EQ(events[0]["session_id"], session_id);
  EXPECT_TRUE(fs::exists(work_ / "tw-tool-marker"));
  EXPECT_EQ(task().status, store::TaskStatus::kSuccess);
  bool same_process = driver_->procs().with_task(task_, [](ClaudeProcess&) {});
  EXPECT_TRUE(same_process);
  std::cout << "[ real CLI ] lines mapped to unknown in the tool turn: " << Json(unplaced).dump() << "\n";
  std::cout << "[ real CLI ] requests seen by the fake API:\n" << testing::read_file(root_ / "api.log");
}

// A turn interrupted while its command runs: Claude Code ends the command's card with its
// own words and marks the turn in its transcript, so the history read back holds the card
// as it ended live and the turn's interruption note.
TEST_F(RealClaudeTest, AnInterruptedCommandReadsBackAsItEndedLive) {
  const auto limit = std::chrono::seconds(90);
  run(driver_->claude_send_turn(turn("please RUN_SLEEP now")));
  ASSERT_TRUE(sink_.wait_kind(task_, "tool_use", 1, limit))
      << testing::read_file(root_ / "api.log");
  run(driver_->claude_interrupt(task_));
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 1, limit));
  std::vector<std::string> live;
  std::string session_id;
  for (auto& e : task_events()) {
    if (e["kind"] == "init") session_id = e["session_id"];
    if (e["kind"] == "tool_use") live.push_back("tool " + e["tool_use_id"].get<std::string>());
    if (e["kind"] == "tool_result")
      live.back() +=
          (e.value("is_error", false) ? " failed: " : " done: ") + e["content"].get<std::string>();
    if (e["kind"] == "result" && e.value("is_error", false)) live.push_back("note 已被你中断");
  }
  std::vector<std::string> loaded;
  for (const auto& h :
       session::read_claude_session_history(false, work_.string(), session_id, {})) {
    if (auto* c = std::get_if<session::hist::ToolCall>(&h))
      loaded.push_back("tool " + c->tool_use_id + (c->is_error ? " failed: " : " done: ") +
                       c->result.value_or(""));
    if (auto* n = std::get_if<session::hist::SystemNote>(&h)) loaded.push_back("note " + n->text);
  }
  ASSERT_EQ(live.size(), 2u) << Json(live).dump();
  EXPECT_TRUE(live[0].starts_with("tool toolu_sleep8 failed: ")) << live[0];
  EXPECT_EQ(loaded, live);
}

// AskUserQuestion comes as a permission request of its own: shown as a question, answered
// with the allow line that carries the answers, and its tool result is not shown.
TEST_F(RealClaudeTest, QuestionAnsweredThroughStdin) {
  const auto limit = std::chrono::seconds(90);
  run(driver_->claude_send_turn(turn("please ASK_USER now")));
  ASSERT_TRUE(sink_.wait_kind(task_, "ask_user_question", 1, limit)) << testing::read_file(root_ / "api.log");
  Json question;
  for (auto& e : task_events()) {
    if (e["kind"] == "ask_user_question") question = e;
  }
  ASSERT_EQ(question["questions"].size(), 1u);
  EXPECT_EQ(question["questions"][0]["question"], "Which colour?");
  auto pending = driver_->pending_interaction(task_);
  ASSERT_TRUE(pending && std::holds_alternative<AskUserQuestionPending>(*pending));

  run(driver_->claude_answer_question(task_, question["request_id"], question["questions"],
                                      Json{{"Which colour?", "Blue"}}));
  EXPECT_FALSE(driver_->pending_interaction(task_).has_value());
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 1, limit)) << testing::read_file(root_ / "api.log");
  ASSERT_TRUE(sink_.wait_status(task_, 1, limit));

  std::vector<std::string> unplaced;
  EXPECT_EQ(summary(placed(&unplaced)), "init ask_user_question assistant_text(Tool finished.) usage result(ok) ");
  EXPECT_EQ(task().status, store::TaskStatus::kSuccess);
  // The model got the answer as the tool's result.
  std::string api_log = testing::read_file(root_ / "api.log");
  EXPECT_NE(api_log.find(R"(\"Which colour?\"=\"Blue\")"), std::string::npos) << api_log;
  std::cout << "[ real CLI ] lines mapped to unknown in the question turn: " << Json(unplaced).dump() << "\n";
}

// A command run in the background: registered from its task_started line, given its
// output file by the tool result, completed by its notification, whose result is the
// output. The CLI then starts a turn of its own to report the completion.
TEST_F(RealClaudeTest, BackgroundCommandFollowedToItsEnd) {
  const auto limit = std::chrono::seconds(90);
  run(driver_->claude_send_turn(turn("please RUN_BG now")));
  ASSERT_TRUE(sink_.wait_kind(task_, "workflow_task_notification", 1, limit)) << testing::read_file(root_ / "api.log");
  ASSERT_TRUE(sink_.wait_kind(task_, "result", 2, limit));

  std::vector<Json> changes;
  for (auto& e : sink_.snapshot()) {
    if (e.name == "bgtask/changed") changes.push_back(e.payload);
  }
  ASSERT_EQ(changes.size(), 4u) << Json(changes).dump();
  std::string bg_id = changes[0]["bgTaskId"];
  for (const auto& c : changes) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(c["bgTaskId"], bg_id);
    EXPECT_EQ(c["toolUseId"], "toolu_fake3");
    EXPECT_EQ(c["kind"], "local_bash");
    EXPECT_EQ(c["class"], "service");
    EXPECT_EQ(c["port"], 5173);
  }
  EXPECT_EQ(changes[0]["status"], "running");
  EXPECT_TRUE(changes[0]["outputFile"].is_null());
  EXPECT_EQ(changes[1]["status"], "running");
  std::string output = changes[1]["outputFile"];
  EXPECT_TRUE(output.ends_with(bg_id + ".output")) << output;
  EXPECT_TRUE(output.starts_with((root_ / "tmp").string())) << output;
  EXPECT_EQ(changes[2]["status"], "completed");  // task_updated
  EXPECT_EQ(changes[3]["status"], "completed");  // task_notification
  EXPECT_EQ(changes[3]["outputFile"], output);
  EXPECT_TRUE(changes[3]["summary"].get<std::string>().find("completed") != std::string::npos) << changes[3];

  std::vector<std::string> unplaced;
  auto events = placed(&unplaced);
  Json note;
  for (auto& e : events) {
    if (e["kind"] == "workflow_task_notification") note = e;
  }
  EXPECT_EQ(note["task_id"], bg_id);
  EXPECT_EQ(note["status"], "completed");
  // The CLI may append "[exited with code 0]" to the file around the notification.
  EXPECT_TRUE(note["result"].get<std::string>().starts_with("tw-bg-done")) << note;
  // A background shell's own update is not shown as a workflow update.
  for (auto& e : events) EXPECT_NE(e["kind"], "workflow_task_updated");
  EXPECT_EQ(task().status, store::TaskStatus::kSuccess);
  std::cout << "[ real CLI ] lines mapped to unknown in the background turn: " << Json(unplaced).dump() << "\n";
}

}  // namespace
}  // namespace tw::claude
