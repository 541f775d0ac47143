// A page that connects while the agent waits (a reload, a second window) is told every
// prompt still open, with what its card needs, and its answer goes through as a live one.
#include "session/emitter.h"
#include "store/tasks.h"
#include "tasks/respond/respond.h"
#include "tasks/send/test_fixture.h"

namespace tw::respond {
namespace {

using send::testing::can_use_tool;
using send::testing::read_control;
using send::testing::read_user;
using send::testing::result_line;
using send::testing::step_write;

class PendingTest : public send::testing::CommandFixture {
 protected:
  void SetUp() override {
    app_.manage(std::make_shared<claude::AnswerSettings>());
    start([](dispatch::Dispatcher& d) { register_commands(d); });
  }
  Json pending() {
    send::testing::Answer a = call("list_pending_interactions", Json{{"taskId", task_}});
    EXPECT_TRUE(a.ok) << a.value;
    return a.value;
  }
  bool wait_prompt(const std::string& kind, const std::string& id) {
    return sink_.wait_for([&](const std::vector<send::testing::Recorded>& evs) {
      for (const auto& e : evs) {
        if (e.name == "event/" + std::to_string(task_) && e.payload.value("kind", "") == kind &&
            e.payload.value("request_id", "") == id) {
          return true;
        }
      }
      return false;
    });
  }
};

TEST_F(PendingTest, ALaterPageIsToldEachWaitingPromptWithItsCardAndItsAnswerGoesThrough) {
  const Json input = {{"command", "ls"}, {"description", "List files"}};
  const Json questions = Json::array(
      {{{"question", "Color?"}, {"header", "Pick"}, {"multiSelect", false},
        {"options", {{{"label", "Red"}, {"description", "warm"}}, {{"label", "Blue"}}}}}});
  scenario({{read_user(), step_write(can_use_tool("p1", "Bash", input)), read_control(),
             step_write(can_use_tool("q1", "AskUserQuestion", Json{{"questions", questions}})), read_control(),
             step_write(result_line())}});
  EXPECT_EQ(pending(), Json::array());
  ASSERT_TRUE(call("send_message", send_args("go")).ok);

  ASSERT_TRUE(wait_prompt("permission_request", "p1"));
  // Exactly the event the live card was made from.
  EXPECT_EQ(pending(), Json::array({{{"kind", "permission_request"}, {"request_id", "p1"}, {"tool_name", "Bash"},
                                     {"input", input}}}));
  ASSERT_TRUE(call("respond_permission", Json{{"taskId", task_}, {"requestId", "p1"}, {"behavior", "allow"}}).ok);
  ASSERT_TRUE(wait_stdin(2));
  EXPECT_EQ(stdin_lines()[1], claude::line_text(claude::claude_allow_response("p1", input)));

  // The question comes with its options, not as an unanswered question of the transcript.
  ASSERT_TRUE(wait_prompt("ask_user_question", "q1"));
  EXPECT_EQ(pending(), Json::array({{{"kind", "ask_user_question"}, {"request_id", "q1"}, {"questions", questions}}}));
  const Json answers = {{"Color?", "Blue"}};
  ASSERT_TRUE(call("answer_question",
                   Json{{"taskId", task_}, {"requestId", "q1"}, {"questions", questions}, {"answers", answers}})
                  .ok);
  ASSERT_TRUE(wait_last_status("success"));
  EXPECT_EQ(stdin_lines()[2], claude::line_text(claude::claude_answer_response("q1", questions, answers)));
  EXPECT_EQ(pending(), Json::array());

  EXPECT_FALSE(call("list_pending_interactions", Json{{"taskId", task_ + 100}}).ok);
}

// A prompt whose turn ended without telling its end is not told, and a later turn of the
// task does not bring it back.
TEST_F(PendingTest, APromptLeftBehindByAnEndedTurnIsNeverToldAgain) {
  auto emitter = app_.try_state<session::TaskEventEmitter>();
  ASSERT_TRUE(emitter);
  const std::string key = std::to_string(task_);
  emitter->emit_task_event(key, session::ev::PermissionRequest{"stale", "Bash", nullptr});
  with_store([&](store::Conn& c) { store::set_task_status(c, task_, store::TaskStatus::kIdle); });
  EXPECT_EQ(pending(), Json::array());
  with_store([&](store::Conn& c) { store::set_task_status(c, task_, store::TaskStatus::kRunning); });
  EXPECT_EQ(pending(), Json::array());
  // While the task runs, a prompt is told as soon as it was announced.
  emitter->emit_task_event(key, session::ev::PermissionRequest{"fresh", "Edit", nullptr});
  EXPECT_EQ(pending(), Json::array({{{"kind", "permission_request"}, {"request_id", "fresh"}, {"tool_name", "Edit"},
                                     {"input", nullptr}}}));
}

}  // namespace
}  // namespace tw::respond
