// The driver against a fake app-server (tests/fakes/codex) that speaks the protocol:
// real child processes, a real store, the recorded window events.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "drivers/codex/cli.h"
#include "drivers/codex/exec/test_fixture.h"

namespace tw::codex {
namespace {

using testkit::eventually;
using testkit::gone_within;
using testkit::read_jsonl;
using testing::CodexDriverTest;

TEST_F(CodexDriverTest, TwoTurnsOnOneProcessHandshakeOnce) {
  make_driver();
  run(driver_->codex_send_turn(turn("hi")));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 1; }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"idle"}));
  EXPECT_EQ(task().codex_thread_id, "thr-new-" + std::to_string(pid()));
  auto events = task_events();
  std::vector<std::string> texts;
  for (auto& e : events) {
    if (e["kind"] == "assistant_text") texts.push_back(e["text"]);
  }
  // Streamed chunks, and the completed text not again.
  EXPECT_EQ(texts, (std::vector<std::string>{"Hello ", "there"}));
  auto k = kinds();
  ASSERT_GE(k.size(), 2u);
  EXPECT_EQ(k[k.size() - 2], "usage");
  EXPECT_EQ(k.back(), "result");
  EXPECT_EQ(events[events.size() - 2]["usage"]["cache_read_input_tokens"], 4);

  pid_t first = pid();
  run(driver_->codex_send_turn(turn("again", task().codex_thread_id)));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }));
  EXPECT_EQ(pid(), first);
  auto in = received();
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "initialized", "thread/start", "turn/start",
                                                 "thread/resume", "turn/start"}));
  EXPECT_EQ(in[0]["id"], 1);
  EXPECT_EQ(in[4]["params"]["threadId"], "thr-new-" + std::to_string(first));
  EXPECT_EQ(in[4]["params"]["excludeTurns"], true);  // the thread, not all its turns again
  EXPECT_EQ(in[5]["id"], 5);
}

TEST_F(CodexDriverTest, ChangedEndpointRestartsAndUnknownThreadStartsANewOne) {
  make_driver();
  run(driver_->codex_send_turn(turn("hi")));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 1; }));
  pid_t first = pid();
  auto t = turn("hi", "unknown-thread");
  t.launch.base_url = "http://127.0.0.1:9/v1";
  t.launch.api_key = "other";
  t.launch.responses_direct = true;
  run(driver_->codex_send_turn(t));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }));
  EXPECT_NE(pid(), first);
  EXPECT_TRUE(gone_within(first));
  auto in = received();
  // The new process starts over at id 1; the unknown thread falls back to thread/start.
  std::vector<std::string> m = methods();
  EXPECT_EQ(std::vector<std::string>(m.begin() + 4, m.end()),
            (std::vector<std::string>{"initialize", "initialized", "thread/resume", "thread/start", "turn/start"}));
  EXPECT_EQ(in[4]["id"], 1);
  auto start = read_jsonl(log_ / ("start-" + std::to_string(pid()) + ".json"));
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["env"]["OPENAI_BASE_URL"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(start[0]["argv"].back(), "app-server");
}

// Codex runs a turn without the tools of an MCP server still starting after a second: its
// server is told to let a turn wait for them, unless the user set that grace in Codex's own
// configuration.
TEST_F(CodexDriverTest, TurnsWaitForMcpServersUnlessTheUserSetTheGrace) {
  make_driver();
  const std::string wait = "mcp_optional_startup_grace_ms=0";
  auto argv = [&] {
    auto start = read_jsonl(log_ / ("start-" + std::to_string(pid()) + ".json"));
    return start.empty() ? Json::array() : start[0]["argv"];
  };
  run(driver_->codex_send_turn(turn("hi")));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 1; }));
  EXPECT_EQ(argv(), (Json{"-c", wait, "app-server"}));

  testkit::write_file(codex_home_dir() / "config.toml", "mcp_optional_startup_grace_ms = 2000\n");
  auto t = turn("hi", task().codex_thread_id);
  t.launch.base_url = "http://127.0.0.1:9/v1";
  t.launch.responses_direct = true;
  run(driver_->codex_send_turn(t));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }));
  Json args = argv();
  EXPECT_EQ(args.back(), "app-server");
  EXPECT_EQ(std::find(args.begin(), args.end(), wait), args.end()) << args.dump();
}

TEST_F(CodexDriverTest, TwoApprovalsAtOnceAreAnsweredEachByItsId) {
  make_driver();
  run(driver_->codex_send_turn(turn("APPROVE2")));
  ASSERT_TRUE(eventually([&] {
    size_t n = 0;
    for (auto& e : task_events()) n += e["kind"] == "permission_request";
    return n == 2;
  }));
  std::vector<std::string> ids;
  for (auto& e : task_events()) {
    if (e["kind"] != "permission_request") continue;
    ids.push_back(e["request_id"]);
    EXPECT_EQ(e["tool_name"], "shell");
    EXPECT_EQ(e["input"]["reason"], "why");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"900", "901"}));
  CodexTurnState state{};
  driver_->procs().with_task(task_, [&](CodexProcess& p) { state = p.turn_state; });
  EXPECT_EQ(state, CodexTurnState::kAwaitingUser);
  EXPECT_FALSE(run(driver_->answer_approval(task_, "77", "allow")));     // unknown id
  EXPECT_TRUE(run(driver_->answer_approval(task_, "901", "allow_always")));  // declines
  EXPECT_FALSE(run(driver_->answer_approval(task_, "901", "allow")));    // answered already
  EXPECT_TRUE(run(driver_->answer_approval(task_, "900", "allow")));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 1; }));
  bool found = false;
  for (auto& e : task_events()) found = found || (e["kind"] == "assistant_text" && e["text"] == "decisions: accept,decline");
  EXPECT_TRUE(found);
  size_t answers = 0;
  for (auto& m : received()) answers += !m.contains("method");
  EXPECT_EQ(answers, 2u);
}

TEST_F(CodexDriverTest, ServerDyingMidTurnEndsTheTurnAsError) {
  make_driver();
  {
    auto c = store_.lock();
    store::set_task_status(*c, task_, store::TaskStatus::kRunning);
  }
  run(driver_->codex_send_turn(turn("CRASH")));
  ASSERT_TRUE(eventually([&] { return !driver_->procs().contains(task_) && statuses().size() == 1; }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"error"}));
  EXPECT_EQ(task().status, store::TaskStatus::kError);
  auto events = task_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["kind"], "system_note");
  EXPECT_EQ(events[events.size() - 2]["level"], "error");
  // How it ended, and the reason it left on standard error.
  EXPECT_EQ(events[events.size() - 2]["text"],
            "Codex 进程意外退出（退出码 3），本轮对话已中断\nthread 'main' panicked: the fake codex crashed");
  EXPECT_EQ(events.back(), (Json{{"kind", "result"}, {"is_error", true}}));
  // The next send starts a new server.
  run(driver_->codex_send_turn(turn("hi", task().codex_thread_id)));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }));
  EXPECT_EQ(statuses().back(), "idle");
}

TEST_F(CodexDriverTest, UnknownRequestIsDeclinedAndBadLinesAreSkipped) {
  make_driver(std::chrono::seconds(60), 32 * 1024);
  run(driver_->codex_send_turn(turn("UNKNOWN_REQ")));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 1; }));
  bool note = false;
  for (auto& e : task_events())
    note = note || (e["kind"] == "system_note" &&
                    e["text"] == "Codex 请求「item/tool/requestUserInput」：该类审批将在后续版本接入(已暂拒)");
  EXPECT_TRUE(note);
  // A question of the model is refused in its own shape: no answers.
  bool answered = false;
  for (auto& m : received()) {
    if (m.value("id", 0) == 950 && !m.contains("method")) {
      answered = true;
      EXPECT_EQ(m["result"], (Json{{"answers", Json::object()}}));
    }
  }
  EXPECT_TRUE(answered);
  run(driver_->codex_send_turn(turn("BADLINES", task().codex_thread_id)));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }));
  bool lossy = false;
  for (auto& e : task_events()) lossy = lossy || (e["kind"] == "assistant_text" && e["text"] == "bad \xEF\xBF\xBD byte");
  EXPECT_TRUE(lossy);
  run(driver_->codex_send_turn(turn("LONG", task().codex_thread_id)));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 3; }));
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_TRUE(driver_->procs().contains(task_));
}

// The MCP tool approval the pinned Codex sent (replayed from its capture): a card naming the
// server and the tool, answered in the elicitation's own shape; in full access, allowed
// without a card; on a stop, declined in that shape.
TEST_F(CodexDriverTest, AnMcpToolApprovalIsPutToTheUserAndAnsweredInItsShape) {
  const std::string replay =
      "REPLAY " + std::string(TW_SOURCE_DIR) + "/src/drivers/codex/testdata/mcp_tool_approval_0.177.3.jsonl";
  auto cards = [&] {
    std::vector<Json> out;
    for (auto& e : task_events())
      if (e["kind"] == "permission_request") out.push_back(e);
    return out;
  };
  auto said = [&](const std::string& text) {
    for (auto& e : task_events())
      if (e["kind"] == "assistant_text" && e["text"] == text) return true;
    return false;
  };
  make_driver();
  struct Case {
    const char* behavior;
    const char* results;
  };
  const std::vector<Case> answers = {
      {"allow_always", R"(results: [{"_meta": {"persist": "session"}, "action": "accept"}])"},
      {"allow", R"(results: [{"action": "accept"}])"},
      {"deny", R"(results: [{"action": "decline"}])"},
  };
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i].behavior);
    run(driver_->codex_send_turn(turn(replay, task().codex_thread_id)));
    ASSERT_TRUE(eventually([&] { return cards().size() == i + 1; }));
    Json card = cards().back();
    EXPECT_EQ(card["request_id"], "0");
    EXPECT_EQ(card["tool_name"], "everything.gzip-file-as-resource");
    EXPECT_EQ(card["input"]["session_allowed"], true);
    EXPECT_EQ(card["input"]["server"], "everything");
    CodexTurnState state{};
    driver_->procs().with_task(task_, [&](CodexProcess& p) { state = p.turn_state; });
    EXPECT_EQ(state, CodexTurnState::kAwaitingUser);
    EXPECT_TRUE(run(driver_->answer_approval(task_, "0", answers[i].behavior)));
    ASSERT_TRUE(eventually([&] { return statuses().size() == i + 1; }));
    EXPECT_TRUE(said(answers[i].results)) << answers[i].results;
  }

  auto full = turn(replay, task().codex_thread_id);
  full.launch.approval_policy = "never";
  run(driver_->codex_send_turn(full));
  ASSERT_TRUE(eventually([&] { return statuses().size() == answers.size() + 1; }));
  EXPECT_EQ(cards().size(), answers.size());
  EXPECT_EQ(statuses(), std::vector<std::string>(answers.size() + 1, "idle"));
  // The answers of a full-access turn accept once, like "allow".
  size_t accepted_once = 0;
  for (auto& e : task_events()) accepted_once += e["kind"] == "assistant_text" && e["text"] == answers[1].results;
  EXPECT_EQ(accepted_once, 2u);

  run(driver_->codex_send_turn(turn(replay, task().codex_thread_id)));
  ASSERT_TRUE(eventually([&] { return cards().size() == answers.size() + 1; }));
  run(driver_->stop_codex_process(task_));
  bool denied = false;
  for (auto& e : task_events()) denied = denied || (e["kind"] == "interaction_resolved" && e["request_id"] == "0");
  EXPECT_TRUE(denied);
  for (auto& m : received()) {
    if (m.contains("method") || !m.contains("result")) continue;
    EXPECT_TRUE(m["result"].contains("action")) << "an elicitation answered as a command: " << m.dump();
  }
}

TEST_F(CodexDriverTest, ServerThatNeverAnswersFailsTheSend) {
  make_driver(std::chrono::milliseconds(1500));
  try {
    run(driver_->codex_send_turn(turn("HANG")));
    FAIL() << "expected a time-out";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "codex turn/start 响应超时");
  }
}

TEST_F(CodexDriverTest, StopDeclinesApprovalsAndEndsTheTree) {
  make_driver();
  run(driver_->codex_send_turn(turn("SPAWN_CHILD")));
  ASSERT_TRUE(eventually([&] { return fs::exists(log_ / "child.pid"); }));
  pid_t child = std::stoi(testkit::read_file(log_ / "child.pid"));
  pid_t server = pid();
  run(driver_->stop_codex_process(task_));
  EXPECT_TRUE(gone_within(server));
  EXPECT_TRUE(gone_within(child));
  EXPECT_FALSE(driver_->procs().contains(task_));
  run(driver_->stop_codex_process(task_));  // nothing to stop: no-op

  run(driver_->codex_send_turn(turn("APPROVE2")));
  ASSERT_TRUE(eventually([&] {
    size_t n = 0;
    for (auto& e : task_events()) n += e["kind"] == "permission_request";
    return n == 2;
  }));
  run(driver_->stop_codex_process(task_));
  // The declines are written just before the kill, and a server killed before it read them
  // never logs them (seen under load): what it did read must be declines, and the window
  // must see both prompts resolved as denied either way.
  size_t declines = 0, other_answers = 0, denied = 0;
  for (auto& m : received()) {
    if (m.contains("method") || !m.contains("result")) continue;
    (m["result"].value("decision", "") == "decline" ? declines : other_answers) += 1;
  }
  for (auto& e : task_events()) denied += e["kind"] == "interaction_resolved" && e.value("behavior", "") == "deny";
  EXPECT_LE(declines, 2u);
  EXPECT_EQ(other_answers, 0u);
  EXPECT_EQ(denied, 2u);
}

TEST_F(CodexDriverTest, InterruptSendsTheThreadAndTurn) {
  make_driver();
  run(driver_->codex_send_turn(turn("WAIT")));
  ASSERT_TRUE(eventually([&] { return saw_kind("assistant_text"); }));
  run(driver_->codex_interrupt(task_));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 1; }));
  Json interrupt;
  for (auto& m : received()) {
    if (m.value("method", "") == "turn/interrupt") interrupt = m;
  }
  std::string thread = "thr-new-" + std::to_string(pid());
  EXPECT_EQ(interrupt["params"], (Json{{"threadId", thread}, {"turnId", "turn-1"}}));
  EXPECT_EQ(statuses().back(), "idle");
  // Nothing live: nothing sent.
  run(driver_->stop_codex_process(task_));
  run(driver_->codex_interrupt(task_));
}

// Codex leaves an interrupted turn's command running; the interrupt ends it, and only it:
// a command an earlier turn left running, and the server, stay.
TEST_F(CodexDriverTest, InterruptEndsTheCommandsOfTheInterruptedTurnOnly) {
  make_driver();
  run(driver_->codex_send_turn(turn("BG_TOOL")));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 1; }));
  auto pid_of = [&](const std::string& item) -> pid_t {
    fs::path file = log_ / ("bg-cmd-" + item + ".pid");
    if (!eventually([&] { return fs::exists(file); })) return 0;
    return std::stoi(testkit::read_file(file));
  };
  pid_t earlier = pid_of("turn-1");
  ASSERT_GT(earlier, 0);
  pid_t server = pid();

  run(driver_->codex_send_turn(turn("SLEEP_TOOL", task().codex_thread_id)));
  pid_t interrupted = pid_of("turn-2");
  ASSERT_GT(interrupted, 0);
  ASSERT_TRUE(eventually([&] { return saw_kind("tool_use"); }));
  run(driver_->codex_interrupt(task_));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }));
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_TRUE(gone_within(interrupted));
  EXPECT_EQ(::kill(earlier, 0), 0) << "the earlier turn's command was ended";
  EXPECT_EQ(pid(), server);
  std::vector<Json> terminated;
  for (auto& m : received())
    if (m.value("method", "") == "thread/backgroundTerminals/terminate") terminated.push_back(m["params"]);
  ASSERT_EQ(terminated.size(), 1u);
  EXPECT_EQ(terminated[0]["processId"], "p-cmd-turn-2");
}

// A model call that Codex retries without a limit (an address that does not answer) is
// counted in the retry note, and after the bound the turn ends as a failure that names
// the provider and its address; one that gets through in time runs on.
TEST_F(CodexDriverTest, AProviderThatNeverAnswersEndsTheTurnWithinTheBound) {
  auto s = services();
  s.base_env = [this] { return environment_with({{"FAKE_CODEX_LOG", log_.string()}}); };
  s.unanswered_provider_limit = std::chrono::milliseconds(1500);
  driver_ = CodexDriver::create(std::move(s));
  auto t = turn("NO_NETWORK");
  t.provider = CodexProviderLabel{"Fake", "http://127.0.0.1:9/v1/responses"};
  auto started = std::chrono::steady_clock::now();
  run(driver_->codex_send_turn(t));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 1; }, std::chrono::seconds(20)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(statuses().back(), "error");
  std::vector<uint64_t> attempts;
  std::string failure;
  bool failed_result = false;
  for (auto& e : task_events()) {
    if (e["kind"] == "api_retry") attempts.push_back(e["attempt"]);
    if (e["kind"] == "system_note" && e.value("level", "") == "error") failure = e["text"];
    if (e["kind"] == "result") failed_result = e["is_error"];
  }
  ASSERT_GE(attempts.size(), 2u);
  for (size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], i + 1);
  EXPECT_NE(failure.find("「Fake」"), std::string::npos) << failure;
  EXPECT_NE(failure.find("http://127.0.0.1:9/v1/responses"), std::string::npos) << failure;
  EXPECT_NE(failure.find("Connection failed"), std::string::npos) << failure;
  EXPECT_TRUE(failed_result);
  EXPECT_TRUE(driver_->procs().contains(task_));  // the server stays for the next turn

  auto ok = turn("NO_NETWORK_THEN_OK", task().codex_thread_id);
  ok.provider = t.provider;
  run(driver_->codex_send_turn(ok));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(statuses().back(), "idle");
}

TEST_F(CodexDriverTest, IdleReaper) {
  make_driver();
  run(driver_->codex_send_turn(turn("hi")));
  ASSERT_TRUE(eventually([&] { return statuses().size() == 1; }));
  pid_t server = pid();
  auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last;
  driver_->procs().with_task(task_, [&](CodexProcess& p) { last = p.last_activity; });
  EXPECT_EQ(run(driver_->reap_idle_once(last + std::chrono::seconds(3600))), 0u);
  EXPECT_EQ(run(driver_->reap_idle_once(last + std::chrono::seconds(3601))), 1u);
  EXPECT_TRUE(gone_within(server));
  (void)now;
}

}  // namespace
}  // namespace tw::codex
