// Stopping a task through the program with the real Claude Code CLI of tests/peers,
// against the loopback model: a stop between turns keeps every finished turn and the
// session; a stop in the middle of a turn takes out only the stopped prompt.
#include <gtest/gtest.h>

#include "support/agent_task.h"
#include "support/real_cli.h"
#include "support/testkit.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAnswer = "assistant: Hello from the fake model.";

TEST(StopRealCli, StopKeepsFinishedTurnsAndTakesOutOnlyTheStoppedPrompt) {
  const fs::path cli = real_claude_cli();
  if (cli.empty()) GTEST_SKIP() << kPeersMissing;
  struct Case {
    const char* name;
    std::vector<std::string> finished;  // turns that run to their end
    const char* stopped;                // a turn stopped while the model has not answered
    std::vector<std::string> history;   // the conversation after the stop
  };
  const Case cases[] = {
      {"one finished turn", {"ONE"}, nullptr, {"user: ONE", kAnswer}},
      {"two finished turns", {"ONE", "TWO"}, nullptr, {"user: ONE", kAnswer, "user: TWO", kAnswer}},
      {"a turn stopped in flight", {"ONE"}, "HANG_TURN now", {"user: ONE", kAnswer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("tw-stop-real");
    FakeModel model(dir.path() / "api.log");
    AgentTask task(dir.path(), dir.path() / "work", cli, real_claude_env(model, dir.path() / "tmp"));
    for (const auto& text : c.finished) {
      task.send(text);
      task.wait_status("success");
    }
    const Json session = task.task_row()["claude_session_id"];
    ASSERT_TRUE(session.is_string()) << task.program().stderr_text();
    if (c.stopped) {
      task.send(c.stopped);
      ASSERT_TRUE(model.wait_request("HANG_TURN", 60s)) << model.log();
      // The CLI records the prompt before it asks the model.
      ASSERT_TRUE(testkit::eventually(
          [&] {
            auto conversation = task.conversation();
            return !conversation.empty() && conversation.back() == "user: " + std::string(c.stopped);
          },
          20s));
    }
    EXPECT_TRUE(task.ok("stop_task", {{"taskId", task.id()}}).is_null());
    task.wait_status("idle", 20s);
    Json row = task.task_row();
    EXPECT_EQ(row["status"], "idle");
    EXPECT_EQ(row["claude_session_id"], session);
    EXPECT_EQ(task.conversation(), c.history);

    // The session goes on: the next turn resumes it with the history intact.
    task.send("AFTER");
    task.wait_status("success");
    auto history = c.history;
    history.push_back("user: AFTER");
    history.push_back(kAnswer);
    EXPECT_EQ(task.conversation(), history);
    EXPECT_EQ(task.task_row()["claude_session_id"], session);
  }
}

// After a background command ends, the CLI starts a turn of its own to report it; a stop
// during that turn takes out only what that turn added, never the turn the user sent.
TEST(StopRealCli, StopDuringATurnTheCliStartedItselfKeepsTheSentTurn) {
  const fs::path cli = real_claude_cli();
  if (cli.empty()) GTEST_SKIP() << kPeersMissing;
  testkit::TempDir dir("tw-stop-real");
  FakeModel model(dir.path() / "api.log");
  AgentTask task(dir.path(), dir.path() / "work", cli, real_claude_env(model, dir.path() / "tmp"),
                 "bypassPermissions");
  task.send("please RUN_BG_HANG now");
  task.wait_status("success");
  const Json session = task.task_row()["claude_session_id"];
  ASSERT_TRUE(session.is_string()) << task.program().stderr_text();
  const auto sent_turn = task.conversation();
  ASSERT_FALSE(sent_turn.empty());
  EXPECT_EQ(sent_turn.front(), "user: please RUN_BG_HANG now");

  // The CLI's own turn is under way: its first words have arrived.
  task.wait_event(
      [&](const Json& e) {
        return e["event"] == "event/" + std::to_string(task.id()) &&
               e["payload"].dump().find("Looking at the finished command") != std::string::npos;
      },
      "the first words of the CLI's own turn");
  EXPECT_TRUE(task.ok("stop_task", {{"taskId", task.id()}}).is_null());
  task.wait_status("idle", 20s);
  EXPECT_EQ(task.task_row()["claude_session_id"], session);
  EXPECT_EQ(task.conversation(), sent_turn);
}

}  // namespace
}  // namespace tw::testing
