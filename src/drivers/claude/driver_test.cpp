// The driver against a fake `claude` that plays scripted stream-JSON scenarios and logs
// its command line, environment and standard input.
#include "drivers/claude/session_files.h"
#include "drivers/claude/test_fixture.h"

namespace tw::claude {
namespace {

using testing::read_file;
using testing::read_jsonl;

Json step_write(Json line) { return Json{{"write", std::move(line)}}; }
Json read_user() { return Json{{"read", "user"}, {"echo", true}}; }
Json init_line(const char* sid) { return Json{{"type", "system"}, {"subtype", "init"}, {"session_id", sid}}; }
Json delta(const char* text) {
  return Json{{"type", "stream_event"},
              {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
}
Json assistant(Json content, Json usage = nullptr) {
  Json message{{"content", std::move(content)}};
  if (!usage.is_null()) message["usage"] = std::move(usage);
  return Json{{"type", "assistant"}, {"message", std::move(message)}, {"parent_tool_use_id", nullptr}};
}
Json result_line(bool is_error = false) { return Json{{"type", "result"}, {"subtype", "success"}, {"is_error", is_error}}; }
Json can_use_tool(const char* id, const char* tool, Json input) {
  return Json{{"type", "control_request"},
              {"request_id", id},
              {"request", {{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", std::move(input)}}}};
}

class FakeClaudeTest : public testing::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    make_driver(fake_claude_services());
  }

  void scenario(std::vector<std::vector<Json>> runs) {
    std::ofstream(root_ / "scenario.json") << Json{{"runs", runs}}.dump();
  }

  SendTurn turn(const char* text, const char* model = "opus", std::optional<std::string> sid = "sess-1") {
    SendTurn t;
    t.task_id = task_;
    t.parts = {session::seg::Text{text}};
    t.segments = {session::seg::Text{text}};
    t.launch.provider.model = model;
    t.launch.env = {{"TW_USER_VAR", "1"}};
    t.session_id = std::move(sid);
    t.cwd = work_.string();
    return t;
  }

  std::vector<Json> starts() { return read_jsonl(log_ / "starts.jsonl"); }
  std::vector<Json> stdin_lines() { return read_jsonl(log_ / "stdin.jsonl"); }
};

TEST_F(FakeClaudeTest, TurnStreamsAnswersPermissionReusesAndRestarts) {
  Json tool_input{{"command", "rm -rf build"}};
  scenario({{read_user(), step_write(init_line("sess-1")), step_write(delta("Hel")), step_write(delta("lo")),
             step_write(assistant(Json::array({{{"type", "text"}, {"text", "Hello"}}}),
                                  Json{{"input_tokens", 10}, {"output_tokens", 5}})),
             step_write(assistant(Json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", tool_input}}}))),
             step_write(can_use_tool("r1", "Bash", tool_input)), Json{{"read", "control_response"}},
             step_write(Json{{"type", "user"},
                             {"message", {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "done"}}})}}}}),
             step_write(result_line()), read_user(),
             step_write(assistant(Json::array({{{"type", "text"}, {"text", "again"}}}))), step_write(result_line())},
            {read_user(), step_write(init_line("sess-1")), step_write(result_line())}});

  run(driver_->claude_send_turn(turn("first")));
  ASSERT_TRUE(sink_.wait_kind(task_, "permission_request"));
  auto pending = driver_->pending_interaction(task_);
  ASSERT_TRUE(pending && std::holds_alternative<PermissionRequestPending>(*pending));
  EXPECT_EQ(std::get<PermissionRequestPending>(*pending).request_id, "r1");

  // The answer path: clear the prompt, write the allow line.
  driver_->clear_pending_permission(task_);
  run(driver_->claude_write_line(task_, claude_allow_response("r1", tool_input)));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  ASSERT_TRUE(sink_.wait_status(task_));

  EXPECT_EQ(kinds(), (std::vector<std::string>{"init", "assistant_text", "assistant_text", "tool_use",
                                               "permission_request", "tool_result", "usage", "result"}));
  auto events = task_events();
  EXPECT_EQ(events[1]["text"], "Hel");
  EXPECT_EQ(events[2]["text"], "lo");
  EXPECT_EQ(events[6]["usage"]["input_tokens"], 10);
  EXPECT_EQ(events[7]["is_error"], false);
  EXPECT_EQ(statuses(), std::vector<std::string>{"success"});
  EXPECT_EQ(task().status, store::TaskStatus::kSuccess);
  EXPECT_EQ(task().claude_session_id, "sess-1");

  auto launched = starts();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0]["argv"].get<std::vector<std::string>>(),
            build_claude_args(false, "opus", PermissionMode::kDefault, std::nullopt, std::nullopt, "sess-1"));
  EXPECT_EQ(launched[0]["cwd"], work_.string());
  EXPECT_EQ(launched[0]["env"]["CLAUDE_CODE_ENTRYPOINT"], "tarnwheel");
  EXPECT_EQ(launched[0]["env"]["CLAUDE_CODE_EFFORT_LEVEL"], "high");
  EXPECT_EQ(launched[0]["env"]["TW_USER_VAR"], "1");
  auto input = stdin_lines();
  ASSERT_EQ(input.size(), 2u);
  EXPECT_EQ(input[0]["line"], line_text(claude_user_message_line({session::seg::Text{"first"}})));
  EXPECT_EQ(input[1]["line"], line_text(claude_allow_response("r1", tool_input)));

  // The echoed message went to the sidecar with its ordinal.
  fs::path sidecar = session::claude_session_sidecar_path(false, work_.string(), "sess-1");
  auto entries = read_jsonl(sidecar);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["ordinal"], 0);

  // Same settings: the same process gets the second turn.
  sink_.clear();
  run(driver_->claude_send_turn(turn("second")));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  ASSERT_TRUE(sink_.wait_status(task_));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"assistant_text", "result"}));
  EXPECT_EQ(starts().size(), 1u);
  input = stdin_lines();
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input[2]["pid"], launched[0]["pid"]);
  EXPECT_EQ(read_jsonl(sidecar).back()["ordinal"], 1);

  // Another model: the old process tree goes, a new one resumes the session.
  sink_.clear();
  run(driver_->claude_send_turn(turn("third", "sonnet")));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  ASSERT_TRUE(sink_.wait_status(task_));
  launched = starts();
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[1]["argv"].get<std::vector<std::string>>(),
            build_claude_args(false, "sonnet", PermissionMode::kDefault, std::nullopt, std::nullopt, "sess-1"));
  EXPECT_TRUE(testing::gone_within(launched[0]["pid"].get<pid_t>()));
  // The restarted process counted no user message in a transcript that does not exist.
  EXPECT_EQ(read_jsonl(sidecar).back()["ordinal"], 0);
}

// A task whose session was cleared (a fresh start after a summary) or pointed elsewhere
// gets a new process: the running one would carry its old conversation on.
TEST_F(FakeClaudeTest, ATurnWithoutTheProcessSessionStartsAFreshProcess) {
  scenario({{read_user(), step_write(init_line("sess-1")), step_write(result_line()), Json{{"hang", true}}},
            {read_user(), step_write(init_line("sess-2")), step_write(result_line()), read_user(),
             step_write(result_line()), Json{{"hang", true}}},
            {read_user(), step_write(init_line("sess-1")), step_write(result_line()), Json{{"hang", true}}}});
  run(driver_->claude_send_turn(turn("one", "opus", std::nullopt)));
  ASSERT_TRUE(sink_.wait_status(task_, 1));
  run(driver_->claude_send_turn(turn("two", "opus", std::nullopt)));
  ASSERT_TRUE(sink_.wait_status(task_, 2));
  auto launched = starts();
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[1]["argv"].get<std::vector<std::string>>(),
            build_claude_args(false, "opus", PermissionMode::kDefault, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(testing::gone_within(launched[0]["pid"].get<pid_t>()));
  // The session the fresh process announced is its own: the next turn stays with it.
  run(driver_->claude_send_turn(turn("three", "opus", "sess-2")));
  ASSERT_TRUE(sink_.wait_status(task_, 3));
  EXPECT_EQ(starts().size(), 2u);
  // Pointed back at another session: a process resumes that one.
  run(driver_->claude_send_turn(turn("four", "opus", "sess-1")));
  ASSERT_TRUE(sink_.wait_status(task_, 4));
  launched = starts();
  ASSERT_EQ(launched.size(), 3u);
  EXPECT_EQ(launched[2]["argv"].get<std::vector<std::string>>(),
            build_claude_args(false, "opus", PermissionMode::kDefault, std::nullopt, std::nullopt, "sess-1"));
}

TEST_F(FakeClaudeTest, StopKillsTheWholeTreeAndRunsNoExitSteps) {
  scenario({{read_user(), Json{{"grandchild", true}}, step_write(init_line("s")), Json{{"hang", true}}}});
  run(driver_->claude_send_turn(turn("go", "opus", std::nullopt)));
  ASSERT_TRUE(sink_.wait_kind(task_, "init"));
  pid_t pid = starts().at(0)["pid"];
  pid_t grandchild = std::stoi(read_file(log_ / "grandchildren.txt"));
  ASSERT_TRUE(testing::process_alive(grandchild));

  auto prompt_ids = run(driver_->stop_claude_process(task_));
  EXPECT_TRUE(prompt_ids.has_value());
  EXPECT_TRUE(testing::gone_within(pid));
  EXPECT_TRUE(testing::gone_within(grandchild));
  EXPECT_FALSE(driver_->procs().contains(task_));
  EXPECT_FALSE(run(driver_->stop_claude_process(task_)).has_value());
  // The aborted reader never reports the end of output.
  EXPECT_EQ(kinds(), std::vector<std::string>{"init"});
  EXPECT_TRUE(statuses().empty());
}

// The baseline a stop rolls back to: nothing between turns (every prompt belongs to a
// finished turn), and the prompts of every finished turn while a turn runs, also one the
// CLI started by itself after the last send's turn had ended.
TEST_F(FakeClaudeTest, StopBaselineCoversEveryFinishedTurn) {
  const fs::path transcript = session::claude_session_transcript_path(false, work_.string(), "sess-b");
  auto record = [&](const char* prompt) {
    return Json{{"append",
                 {{"file", transcript.string()},
                  {"text", Json{{"type", "user"}, {"promptId", prompt}, {"message", {{"role", "user"}, {"content", prompt}}}}
                                   .dump() +
                               "\n"}}}};
  };
  struct Case {
    const char* name;
    std::vector<Json> run;
    int results;  // turn ends to wait for before the stop
    std::optional<std::set<std::string>> baseline;
  };
  const Case cases[] = {
      {"one finished turn", {read_user(), step_write(init_line("sess-b")), record("p1"), step_write(result_line())}, 1,
       std::nullopt},
      {"two finished turns",
       {read_user(), step_write(init_line("sess-b")), record("p1"), step_write(result_line()), read_user(),
        record("p2"), step_write(result_line())},
       2, std::nullopt},
      {"a turn the CLI started itself",
       {read_user(), step_write(init_line("sess-b")), record("p1"), step_write(result_line()), Json{{"sleep_ms", 300}},
        record("p-own"), step_write(delta("on my own")), Json{{"hang", true}}},
       1, std::set<std::string>{"p1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(transcript);
    sink_.clear();
    scenario({c.run});
    run(driver_->claude_send_turn(turn("one", "opus", "sess-b")));
    ASSERT_TRUE(sink_.wait_status(task_, 1));
    if (c.results == 2) {
      run(driver_->claude_send_turn(turn("two", "opus", "sess-b")));
      ASSERT_TRUE(sink_.wait_status(task_, 2));
    }
    if (c.baseline) {
      ASSERT_TRUE(sink_.wait_kind(task_, "assistant_text"));
    } else {
      // The baseline is refreshed after the turn end; let that finish.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(run(driver_->stop_claude_process(task_)), c.baseline);
  }
}

// A line of Unicode white space (an ideographic and a no-break space) is skipped like an
// empty one, not shown as a line the mapping does not know.
TEST_F(FakeClaudeTest, UnicodeBlankLinesAreSkipped) {
  scenario({{read_user(), Json{{"raw", "\u3000 \u00a0"}}, Json{{"raw", "\u2028"}}, step_write(result_line())}});
  run(driver_->claude_send_turn(turn("go", "opus", std::nullopt)));
  ASSERT_TRUE(sink_.wait_status(task_));
  EXPECT_EQ(kinds(), std::vector<std::string>{"result"});
}

TEST_F(FakeClaudeTest, CrashMidTurnEndsTheTaskInError) {
  scenario({{Json{{"read", "user"}}, step_write(init_line("s")), step_write(delta("par")), Json{{"exit", 1}}}});
  {
    auto c = store_.lock();
    store::set_task_status(*c, task_, store::TaskStatus::kRunning);
  }
  run(driver_->claude_send_turn(turn("go", "opus", std::nullopt)));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  ASSERT_TRUE(sink_.wait_status(task_));
  auto events = task_events();
  ASSERT_EQ(kinds(), (std::vector<std::string>{"init", "assistant_text", "user_send_canceled", "system_note", "result"}));
  EXPECT_EQ(events[2]["ord"], 0);
  EXPECT_EQ(events[3]["level"], "error");
  EXPECT_NE(events[3]["text"].get<std::string>().find("退出码 1"), std::string::npos);
  EXPECT_EQ(events[4]["is_error"], true);
  EXPECT_EQ(statuses(), std::vector<std::string>{"error"});
  EXPECT_EQ(task().status, store::TaskStatus::kError);
  EXPECT_FALSE(driver_->procs().contains(task_));
  // Writing to the task now fails as the Parts say.
  try {
    run(driver_->claude_write_line(task_, claude_interrupt_request("int-x")));
    FAIL() << "write without a process succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::kInternal);
    EXPECT_STREQ(e.what(), "internal: no live process");
  }
}

// A CLI that ends before its first event (a stored session that is gone: qodercli exits 42)
// gives its reason on standard error only; the note carries its last lines.
TEST_F(FakeClaudeTest, AnEarlyExitShowsTheEndOfStandardError) {
  std::vector<Json> steps;
  for (int i = 0; i < 12; ++i) steps.push_back(Json{{"stderr", "noise " + std::to_string(i)}});
  steps.push_back(Json{{"stderr", "No conversation found with session ID: s-gone"}});
  steps.push_back(Json{{"exit", 42}});
  scenario({steps});
  run(driver_->claude_send_turn(turn("go", "opus", "s-gone")));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  std::string note;
  for (const auto& e : task_events()) {
    if (e["kind"] == "system_note") note = e["text"];
  }
  EXPECT_NE(note.find("退出码 42"), std::string::npos) << note;
  EXPECT_TRUE(note.ends_with("\nnoise 5\nnoise 6\nnoise 7\nnoise 8\nnoise 9\nnoise 10\nnoise 11\n"
                             "No conversation found with session ID: s-gone"))
      << note;
}

TEST_F(FakeClaudeTest, AcceptEditsAllowsEditsAloneAndInterruptEndsIdle) {
  {
    auto c = store_.lock();
    store::update_task_model_config(*c, task_, store::Model::kOpus, store::Effort::kHigh, PermissionMode::kAcceptEdits,
                                    std::nullopt, std::nullopt);
  }
  Json edit{{"file_path", "a.txt"}, {"new_string", "x"}, {"old_string", "y"}};
  scenario({{read_user(), step_write(can_use_tool("r-edit", "Edit", edit)), Json{{"read", "control_response"}},
             step_write(can_use_tool("r-bash", "Bash", Json{{"command", "make"}})), Json{{"read", "control_response"}},
             Json{{"read", "control_request"}}, step_write(result_line())}});
  auto t = turn("go", "opus", std::nullopt);
  t.launch.permission_mode = PermissionMode::kAcceptEdits;
  run(driver_->claude_send_turn(t));
  ASSERT_TRUE(sink_.wait_kind(task_, "permission_request"));
  EXPECT_EQ(task_events().back()["request_id"], "r-bash");
  run(driver_->claude_write_line(task_, claude_deny_response("r-bash", "用户拒绝")));
  run(driver_->claude_interrupt(task_));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  ASSERT_TRUE(sink_.wait_status(task_));

  EXPECT_EQ(kinds(), (std::vector<std::string>{"permission_request", "result"}));
  auto input = stdin_lines();
  ASSERT_EQ(input.size(), 4u);
  EXPECT_EQ(input[1]["line"],
            R"({"response":{"request_id":"r-edit","response":{"behavior":"allow","updatedInput":{"file_path":"a.txt","new_string":"x","old_string":"y"}},"subtype":"success"},"type":"control_response"})"
            "\n");
  Json interrupt = Json::parse(input[3]["line"].get<std::string>());
  EXPECT_EQ(interrupt["request"]["subtype"], "interrupt");
  EXPECT_TRUE(interrupt["request_id"].get<std::string>().starts_with("int-"));
  // A result after an interrupt leaves the task idle, not successful.
  EXPECT_EQ(statuses(), std::vector<std::string>{"idle"});
  EXPECT_EQ(task().status, store::TaskStatus::kIdle);
}

// An interrupt that arrives after the turn ended (a late click) has nothing to stop: it must
// neither reach the CLI nor turn the next successful turn into an interrupted one.
TEST_F(FakeClaudeTest, InterruptBetweenTurnsChangesNothing) {
  scenario({{read_user(), step_write(result_line()), read_user(), step_write(result_line())}});
  run(driver_->claude_send_turn(turn("one", "opus", std::nullopt)));
  ASSERT_TRUE(sink_.wait_status(task_));
  run(driver_->claude_interrupt(task_));
  EXPECT_EQ(stdin_lines().size(), 1u);

  run(driver_->claude_send_turn(turn("two", "opus", std::nullopt)));
  ASSERT_TRUE(sink_.wait_status(task_, 2));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"success", "success"}));
  EXPECT_EQ(stdin_lines().size(), 2u);
}

TEST_F(FakeClaudeTest, IdleReaperTakesOnlyLongIdleProcesses) {
  const int64_t other = add_task("t2");
  scenario({{read_user(), step_write(result_line())},
            {read_user(), step_write(can_use_tool("q1", "AskUserQuestion", Json{{"questions", Json::array({"Q?"})}}))}});
  run(driver_->claude_send_turn(turn("a", "opus", std::nullopt)));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  ASSERT_TRUE(sink_.wait_status(task_));
  auto t2 = turn("b", "opus", std::nullopt);
  t2.task_id = other;
  run(driver_->claude_send_turn(t2));
  ASSERT_TRUE(sink_.wait_kind(other, "ask_user_question"));

  std::chrono::steady_clock::time_point idle_since, waiting_since;
  driver_->procs().with_task(task_, [&](ClaudeProcess& p) { idle_since = p.last_active; });
  driver_->procs().with_task(other, [&](ClaudeProcess& p) { waiting_since = p.last_active; });
  using std::chrono::milliseconds;
  EXPECT_EQ(run(driver_->reap_idle_once(idle_since + std::chrono::seconds(3600))), 0u);
  EXPECT_TRUE(driver_->procs().contains(task_));
  EXPECT_EQ(run(driver_->reap_idle_once(std::max(idle_since, waiting_since) + milliseconds(3600500))), 1u);
  EXPECT_FALSE(driver_->procs().contains(task_));
  // Waiting for the user's answer is never idle.
  EXPECT_TRUE(driver_->procs().contains(other));
  EXPECT_EQ(run(driver_->stop_all_claude_processes()), 1u);
}

// The driver's application events (statuses, canceled sends) reach `hook` first, on the
// thread that sends them, so a test can act at a precise point of a driver operation.
class HookedSink : public testing::RecordingSink {
 public:
  std::function<void(std::string_view name, const Json& payload)> hook;
  void emit(std::string_view name, Json payload) override {
    if (hook) hook(name, payload);
    RecordingSink::emit(name, std::move(payload));
  }
};

class HookedAppTest : public FakeClaudeTest {
 protected:
  void SetUp() override {
    FakeClaudeTest::SetUp();
    hooked_app_ = std::make_unique<dispatch::App>(io_, hooked_);
    auto s = fake_claude_services();
    s.app = hooked_app_.get();
    make_driver(std::move(s));
  }

  HookedSink hooked_;
  std::unique_ptr<dispatch::App> hooked_app_;
};

// The reaper ends its picks one after another. A send that reaches a later pick while an
// earlier one is being ended starts a turn there: that process is no longer idle and must
// be spared, or its task stays running with no process behind it.
TEST_F(HookedAppTest, IdleReaperSparesAProcessWhoseTurnStartedMeanwhile) {
  const int64_t other = add_task("t2");
  ASSERT_LT(task_, other);  // the reaper takes its picks in task order
  // The first CLI never echoes, so its message is still pending when it is reaped; the
  // second finishes a turn, then takes the next message and works on it.
  scenario({{Json{{"read", "user"}}, step_write(result_line())},
            {read_user(), step_write(result_line()), read_user()}});
  run(driver_->claude_send_turn(turn("a", "opus", std::nullopt)));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  auto second = turn("b", "opus", std::nullopt);
  second.task_id = other;
  run(driver_->claude_send_turn(second));
  ASSERT_TRUE(sink_.wait_kind(other, "result"));

  std::chrono::steady_clock::time_point first_since, second_since;
  driver_->procs().with_task(task_, [&](ClaudeProcess& p) { first_since = p.last_active; });
  driver_->procs().with_task(other, [&](ClaudeProcess& p) { second_since = p.last_active; });

  // The first pick's canceled message is reported once its process is gone, before the
  // reaper moves on: the user's next message to the other task goes out right then.
  std::atomic<bool> sent{false};
  hooked_.hook = [&](std::string_view name, const Json& payload) {
    if (name != "event/" + std::to_string(task_) || payload.value("kind", "") != "user_send_canceled") return;
    if (sent.exchange(true)) return;
    auto next = turn("c", "opus", std::nullopt);
    next.task_id = other;
    asio::co_spawn(io_, driver_->claude_send_turn(std::move(next)), asio::use_future).get();
  };
  auto reaped = run(driver_->reap_idle_once(std::max(first_since, second_since) + std::chrono::seconds(3601)));
  hooked_.hook = nullptr;
  ASSERT_TRUE(sent.load());
  EXPECT_EQ(reaped, 1u);
  EXPECT_FALSE(driver_->procs().contains(task_));
  EXPECT_TRUE(driver_->procs().contains(other));
  TurnState state = TurnState::kIdle;
  driver_->procs().with_task(other, [&](ClaudeProcess& p) { state = p.turn_state; });
  EXPECT_EQ(state, TurnState::kRunning);
  pid_t second_pid = starts().at(1)["pid"];
  EXPECT_TRUE(testing::process_alive(second_pid));
}

TEST_F(FakeClaudeTest, BackgroundShellTaskIsReportedAndFailedAtExit) {
  Json input{{"command", "npm run dev"}, {"run_in_background", true}};
  scenario({{read_user(),
             step_write(assistant(Json::array({{{"type", "tool_use"}, {"id", "t-bg"}, {"name", "Bash"}, {"input", input}}}))),
             step_write(Json{{"type", "user"},
                             {"message",
                              {{"content", Json::array({{{"type", "tool_result"},
                                                         {"tool_use_id", "t-bg"},
                                                         {"content", "Running. Output is being written to: /tmp/b1.output"}}})}}}}),
             step_write(Json{{"type", "system"}, {"subtype", "task_started"}, {"task_id", "b1"}, {"tool_use_id", "t-bg"},
                             {"task_type", "local_bash"}, {"description", "npm run dev"}}),
             step_write(result_line()), Json{{"exit", 0}}}});
  run(driver_->claude_send_turn(turn("go", "opus", std::nullopt)));
  ASSERT_TRUE(sink_.wait_for([](const std::vector<testing::Recorded>& evs) {
    int n = 0;
    for (auto& e : evs) n += e.name == "bgtask/changed";
    return n >= 2;
  }));
  std::vector<Json> changes;
  for (auto& e : sink_.snapshot()) {
    if (e.name == "bgtask/changed") changes.push_back(e.payload);
  }
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["status"], "running");
  EXPECT_EQ(changes[0]["class"], "service");
  EXPECT_EQ(changes[0]["outputFile"], "/tmp/b1.output");
  EXPECT_EQ(changes[0]["bgTaskId"], "b1");
  EXPECT_EQ(changes[1]["status"], "failed");
  // The process ended between turns: no error for the task.
  EXPECT_EQ(statuses(), std::vector<std::string>{"success"});
}

Json tool_use_line(const char* id, const char* name, Json input) {
  return assistant(Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}}}));
}
Json tool_result_line(const char* id, const char* content) {
  return Json{{"type", "user"},
              {"message", {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}}})}}}};
}

// Qoder runs through the same driver with its own command line, environment, session
// column, permission setting and context ratio.
TEST_F(FakeClaudeTest, QoderTurnUsesItsOwnSettings) {
  const int64_t qtask = add_task("q", CliKind::kQoder, PermissionMode::kBypassPermissions);
  {
    auto c = store_.lock();
    store::set_cli_path(*c, CliKind::kQoder, std::string(TW_SOURCE_DIR) + "/tests/fakes/claude/claude");
  }
  Json thinking_delta{{"type", "stream_event"},
                      {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "thinking_delta"}, {"thinking", "hmm"}}}}}};
  Json ask = can_use_tool("r-q", "AskUserQuestion", Json{{"questions", Json::array({{{"question", "Which?"}}})}});
  ask["request"]["tool_use_id"] = "tu-q";
  scenario({{read_user(), step_write(init_line("q-sess")), step_write(thinking_delta),
             step_write(assistant(Json::array({{{"type", "thinking"}, {"thinking", "hmm"}}}))),
             step_write(assistant(Json::array({{{"type", "thinking"}, {"thinking", "whole"}}}))),
             step_write(tool_use_line("tu-sm", "SendMessage", Json{{"to", "main"}, {"message", "build is green"}})),
             step_write(can_use_tool("r-bash", "Bash", Json{{"command", "make"}})), Json{{"read", "control_response"}},
             step_write(ask), Json{{"read", "control_response"}}, step_write(tool_result_line("tu-q", "answered")),
             step_write(tool_result_line("tu-q", "again")),
             step_write(Json{{"type", "result"}, {"is_error", false}, {"usage", {{"context_usage_ratio", 0.42}}}})}});

  SendTurn t = turn("go", "auto", std::nullopt);
  t.task_id = qtask;
  t.launch.cli_kind = CliKind::kQoder;
  t.launch.permission_mode = PermissionMode::kBypassPermissions;
  t.launch.qoder_effort = "high";
  t.launch.context_window = 204800;
  run(driver_->claude_send_turn(t));
  // Bypass is the task's Claude setting; Qoder's own setting (default) decides: asked.
  ASSERT_TRUE(sink_.wait_kind(qtask, "permission_request"));
  run(driver_->claude_write_line(qtask, claude_allow_response("r-bash", Json{{"command", "make"}})));
  ASSERT_TRUE(sink_.wait_kind(qtask, "ask_user_question"));
  run(driver_->claude_answer_question(qtask, "r-q", Json::array(), Json::object()));
  ASSERT_TRUE(sink_.wait_kind(qtask, "result"));
  ASSERT_TRUE(sink_.wait_status(qtask));

  std::vector<Json> events;
  std::string kinds;
  for (auto& e : sink_.snapshot()) {
    if (e.name != "event/" + std::to_string(qtask)) continue;
    events.push_back(e.payload);
    kinds += e.payload["kind"].get<std::string>() + " ";
  }
  EXPECT_EQ(kinds,
            "init thinking thinking tool_use system_note permission_request ask_user_question tool_result usage result ");
  EXPECT_EQ(events[1]["text"], "hmm");    // the fragment, not the complete block after it
  EXPECT_EQ(events[2]["text"], "whole");  // a block without fragments comes whole
  EXPECT_EQ(events[4]["text"], "📨 后台 Agent：build is green");
  EXPECT_EQ(events[7]["content"], "again");  // the question's own result is not shown
  EXPECT_EQ(events[8]["usage"], Json::parse(R"({"input_tokens":0,"cache_creation_input_tokens":0,
      "cache_read_input_tokens":0,"output_tokens":0,"used_ratio":0.42})"));

  store::Task row;
  {
    auto c = store_.lock();
    row = store::get_task(*c, qtask);
  }
  EXPECT_EQ(row.qoder_session_id, "q-sess");
  EXPECT_EQ(row.claude_session_id, std::nullopt);
  EXPECT_EQ(row.status, store::TaskStatus::kSuccess);
  auto launched = starts();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0]["argv"].get<std::vector<std::string>>(),
            build_claude_args(true, "auto", PermissionMode::kBypassPermissions, "high", 204800, std::nullopt));
  EXPECT_FALSE(launched[0]["env"].contains("CLAUDE_CODE_ENTRYPOINT"));
  EXPECT_FALSE(launched[0]["env"].contains("CLAUDE_CODE_EFFORT_LEVEL"));
}

// A line too long for the reader is dropped; the process and its turn go on.
TEST_F(FakeClaudeTest, OverlongLineIsDroppedAndTheTurnGoesOn) {
  auto s = fake_claude_services();
  s.max_line_bytes = 1024;
  make_driver(std::move(s));
  std::string huge = Json{{"type", "assistant"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", std::string(5000, 'x')}}})}}}}.dump();
  scenario({{read_user(), step_write(delta("a")), Json{{"raw", huge}}, Json{{"raw", huge + huge}}, step_write(delta("b")),
             step_write(result_line())}});
  run(driver_->claude_send_turn(turn("go", "opus", std::nullopt)));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  ASSERT_TRUE(sink_.wait_status(task_));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"assistant_text", "assistant_text", "result"}));
  EXPECT_EQ(task_events()[1]["text"], "b");
  EXPECT_EQ(statuses(), std::vector<std::string>{"success"});
  EXPECT_TRUE(driver_->procs().contains(task_));
}

// Answers, a plugin change and a write that the CLI no longer reads.
TEST_F(FakeClaudeTest, AnswersPluginRestartAndFailedWrite) {
  Json closed{{"type", "system"}, {"subtype", "stdin_closed"}};
  scenario({{read_user(), step_write(result_line()), Json{{"read", "control_response"}}, Json{{"read", "control_response"}}},
            {read_user(), step_write(result_line()), Json{{"close_stdin", true}}, step_write(closed), Json{{"hang", true}}}});
  run(driver_->claude_send_turn(turn("one", "opus", std::nullopt)));
  ASSERT_TRUE(sink_.wait_status(task_));

  // A question answer clears a pending question whatever its id, and never a permission.
  driver_->procs().with_task(task_, [](ClaudeProcess& p) { p.pending_interaction = AskUserQuestionPending{"q-old", nullptr}; });
  run(driver_->claude_answer_question(task_, "q-1", Json::array(), Json{{"a", "b"}}));
  EXPECT_FALSE(driver_->pending_interaction(task_).has_value());
  driver_->procs().with_task(task_, [](ClaudeProcess& p) {
    p.pending_interaction = PermissionRequestPending{"r-1", "Bash", nullptr};
  });
  run(driver_->claude_answer_question(task_, "q-2", Json::array(), Json::object()));
  EXPECT_TRUE(driver_->pending_interaction(task_).has_value());
  // The CLI logs what it reads on its own time; wait (bounded) until both answers are in.
  for (int i = 0; i < 400 && stdin_lines().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto input = stdin_lines();
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input[1]["line"], line_text(claude_answer_response("q-1", Json::array(), Json{{"a", "b"}})));

  // Any plugin change since the start restarts the process at the next send.
  plugin_generation_ += 1;
  sink_.clear();
  run(driver_->claude_send_turn(turn("two", "opus", std::nullopt)));
  ASSERT_TRUE(sink_.wait_kind(task_, "unknown"));
  auto launched = starts();
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_TRUE(testing::gone_within(launched[0]["pid"].get<pid_t>()));

  // The CLI closed its input: the send fails with the system's text, forgets the message
  // and keeps the process.
  try {
    run(driver_->claude_send_turn(turn("three", "opus", std::nullopt)));
    FAIL() << "a write to a closed input succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::kIo);
    EXPECT_STREQ(e.what(), "io error: Broken pipe");
  }
  bool pending_send = true;
  EXPECT_TRUE(driver_->procs().with_task(task_, [&](ClaudeProcess& p) { pending_send = p.pending_send.has_value(); }));
  EXPECT_FALSE(pending_send);
  EXPECT_EQ(starts().size(), 2u);
}

// A change of the family's MCP servers: the turn under way runs to its end on its process,
// and a message sent into it joins it there; the first send between turns starts the
// process again on its session. A change of Qoder's servers leaves a Claude Code one alone.
TEST_F(FakeClaudeTest, AnMcpChangeRestartsTheProcessOnlyBetweenTurns) {
  const fs::path go = root_ / "go";
  const fs::path done = root_ / "done";
  scenario({{read_user(), step_write(result_line()), read_user(), Json{{"wait_file", go.string()}},
             step_write(result_line()), read_user(), step_write(result_line()), Json{{"touch", done.string()}}},
            {read_user(), step_write(result_line())}});
  run(driver_->claude_send_turn(turn("one")));
  ASSERT_TRUE(sink_.wait_status(task_));

  driver_->mark_mcp_servers_stale(CliKind::kQoder);
  sink_.clear();
  run(driver_->claude_send_turn(turn("two")));
  driver_->mark_mcp_servers_stale(CliKind::kClaude);
  run(driver_->claude_send_turn(turn("three")));
  EXPECT_EQ(starts().size(), 1u);
  std::ofstream(go).put('\n');
  // "three" went into the turn of "two"; the process is idle once it answered both.
  ASSERT_TRUE(testkit::eventually([&] {
    bool idle = false;
    driver_->procs().with_task(task_, [&](ClaudeProcess& p) { idle = p.turn_state == TurnState::kIdle; });
    return fs::exists(done) && idle;
  }));
  EXPECT_EQ(stdin_lines().size(), 3u);

  run(driver_->claude_send_turn(turn("four")));
  // The new process logs its start on its own time.
  ASSERT_TRUE(testkit::eventually([&] { return starts().size() == 2; })) << starts().size();
  auto launched = starts();
  EXPECT_TRUE(testing::gone_within(launched[0]["pid"].get<pid_t>()));
  const Json& argv = launched[1]["argv"];
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--resume=sess-1"), argv.end()) << argv.dump();
}

}  // namespace
}  // namespace tw::claude
