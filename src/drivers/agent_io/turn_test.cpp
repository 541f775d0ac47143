#include "drivers/agent_io/turn.h"

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/new_task_config.h"
#include "store/tasks.h"
#include "store/workspaces.h"
#include "support/testkit.h"

namespace tw::agent_io {
namespace {

using store::TaskStatus;

TEST(TurnMarkTest, WhatAFailedSendOrAnswerPutsBack) {
  struct Case {
    TaskStatus before;
    RunningBefore rule;
    std::optional<TaskStatus> want;
  };
  const Case cases[] = {
      {TaskStatus::kIdle, RunningBefore::kBecomesIdle, TaskStatus::kIdle},
      {TaskStatus::kSuccess, RunningBefore::kBecomesIdle, TaskStatus::kSuccess},
      {TaskStatus::kError, RunningBefore::kBecomesIdle, TaskStatus::kError},
      {TaskStatus::kRunning, RunningBefore::kBecomesIdle, TaskStatus::kIdle},
      {TaskStatus::kIdle, RunningBefore::kTurnOwnsIt, TaskStatus::kIdle},
      {TaskStatus::kError, RunningBefore::kTurnOwnsIt, TaskStatus::kError},
      {TaskStatus::kRunning, RunningBefore::kTurnOwnsIt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(store::to_wire(c.before)) +
                 (c.rule == RunningBefore::kBecomesIdle ? " / becomes idle" : " / turn owns it"));
    EXPECT_EQ(status_to_restore(c.before, c.rule), c.want);
  }
}

class RunningMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = st_->db->lock();
    auto ws = store::upsert_workspace(*c, "w", dir_.path().string(), false);
    task_ = store::create_task_with_config(*c, ws.id, "t", store::NewTaskConfig{}).id;
  }
  void set_status(TaskStatus s) {
    auto c = st_->db->lock();
    store::set_task_status(*c, task_, s);
  }
  TaskStatus status() {
    auto c = st_->db->lock();
    return store::get_task(*c, task_).status;
  }
  // The statuses the window was told, in order.
  std::vector<std::string> told() {
    std::vector<std::string> out;
    for (auto& e : sink_.take())
      if (e.name == "task/status" && e.payload["taskId"] == task_) out.push_back(e.payload["status"]);
    return out;
  }
  RunningMark mark_of(RunningBefore rule) { return RunningMark(*st_->db, sink_, task_, rule, "[test]"); }

  testkit::TempDir dir_{"tw-running-mark"};
  std::shared_ptr<state::AppState> st_ = testkit::open_state(dir_ / "data");
  testkit::RecordingSink sink_;
  int64_t task_ = 0;
};

TEST_F(RunningMarkTest, AFailureBeforeTheWindowKnewPutsTheStatusBackQuietly) {
  set_status(TaskStatus::kSuccess);
  {
    auto mark = mark_of(RunningBefore::kBecomesIdle);
    mark.mark();
    EXPECT_EQ(mark.before(), TaskStatus::kSuccess);
    EXPECT_EQ(status(), TaskStatus::kRunning);
  }
  EXPECT_EQ(status(), TaskStatus::kSuccess);
  EXPECT_TRUE(told().empty());
}

TEST_F(RunningMarkTest, ASenderThatAlwaysTellsTellsEvenBeforeTheWindowKnew) {
  set_status(TaskStatus::kRunning);
  {
    RunningMark mark(*st_->db, sink_, task_, RunningBefore::kBecomesIdle, "[test]", RestoreNotice::kAlways);
    mark.mark();
  }
  EXPECT_EQ(status(), TaskStatus::kIdle);
  EXPECT_EQ(told(), (std::vector<std::string>{"idle"}));
  // Nothing put back, nothing told.
  {
    RunningMark mark(*st_->db, sink_, task_, RunningBefore::kBecomesIdle, "[test]", RestoreNotice::kAlways);
    mark.mark();
    mark.hand_over();
  }
  EXPECT_TRUE(told().empty());
}

TEST_F(RunningMarkTest, AShownSendThatFailedEndsInErrorClosingTheConversationFirst) {
  set_status(TaskStatus::kRunning);
  std::optional<TaskStatus> stored_at_end;
  std::vector<std::string> told_at_end;
  fail_shown_send(*st_->db, sink_, task_, [&] {
    stored_at_end = status();
    told_at_end = told();
  });
  EXPECT_EQ(stored_at_end, TaskStatus::kError);
  EXPECT_TRUE(told_at_end.empty());
  EXPECT_EQ(told(), (std::vector<std::string>{"error"}));
  // A store that fails still lets the window learn how the turn ended.
  {
    auto c = st_->db->lock();
    store::exec(*c, "ALTER TABLE tasks RENAME TO tasks_gone");
  }
  bool ended = false;
  fail_shown_send(*st_->db, sink_, task_, [&] { ended = true; });
  EXPECT_TRUE(ended);
  EXPECT_EQ(told(), (std::vector<std::string>{"error"}));
}

TEST_F(RunningMarkTest, AFailureAfterTheWindowKnewTellsItTheStatusPutBack) {
  set_status(TaskStatus::kRunning);
  {
    auto mark = mark_of(RunningBefore::kBecomesIdle);
    {
      // Marked in the preamble's own hold of the store.
      auto c = st_->db->lock();
      mark.mark(*c, store::get_task(*c, task_).status);
    }
    mark.show();
  }
  // Running that no turn backs becomes idle.
  EXPECT_EQ(status(), TaskStatus::kIdle);
  EXPECT_EQ(told(), (std::vector<std::string>{"running", "idle"}));
}

TEST_F(RunningMarkTest, WhatIsLeftAlone) {
  struct Case {
    const char* name;
    TaskStatus before;
    RunningBefore rule;
    bool hand_over;
    std::optional<TaskStatus> settled_meanwhile;  // the reader's word while the mark lived
    TaskStatus want;
    std::vector<std::string> want_told;
  };
  const Case cases[] = {
      {"handed over: the turn owns the status", TaskStatus::kIdle, RunningBefore::kBecomesIdle, true, std::nullopt,
       TaskStatus::kRunning, {"running"}},
      {"settled by the reader", TaskStatus::kIdle, RunningBefore::kBecomesIdle, false, TaskStatus::kError,
       TaskStatus::kError, {"running"}},
      {"an answer to a running turn", TaskStatus::kRunning, RunningBefore::kTurnOwnsIt, false, std::nullopt,
       TaskStatus::kRunning, {"running"}},
      {"an answer to a waiting task", TaskStatus::kSuccess, RunningBefore::kTurnOwnsIt, false, std::nullopt,
       TaskStatus::kSuccess, {"running", "success"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_status(c.before);
    {
      auto mark = mark_of(c.rule);
      mark.mark();
      mark.show();
      if (c.settled_meanwhile) set_status(*c.settled_meanwhile);
      if (c.hand_over) mark.hand_over();
    }
    EXPECT_EQ(status(), c.want);
    EXPECT_EQ(told(), c.want_told);
  }
}

TEST_F(RunningMarkTest, AStoreThatFailsIsLoggedAndTheWindowIsNotTold) {
  {
    auto mark = mark_of(RunningBefore::kBecomesIdle);
    mark.mark();
    mark.show();
    auto c = st_->db->lock();
    store::delete_task(*c, task_);
  }
  EXPECT_EQ(told(), (std::vector<std::string>{"running"}));
}

TEST_F(RunningMarkTest, NothingMarkedNothingPutBack) {
  set_status(TaskStatus::kError);
  { auto mark = mark_of(RunningBefore::kBecomesIdle); }
  EXPECT_EQ(status(), TaskStatus::kError);
  EXPECT_TRUE(told().empty());
}

}  // namespace
}  // namespace tw::agent_io
