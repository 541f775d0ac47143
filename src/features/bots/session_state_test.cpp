#include <gtest/gtest.h>
#include <sqlite3.h>

#include "features/bots/session_state.h"
#include "store/bots.h"
#include "support/capture_stderr.h"
#include "support/testkit.h"

namespace tw::bots {
namespace {

TEST(BotSessionState, PendingEntriesArePerUserAndBot) {
  auto s = new_bot_session_state();
  s->set_pending("b1", "u1", ChooseWorkspace{});
  s->set_pending("b1", "u1", ChooseThinking{});  // replaces
  s->set_pending("b1", "u2", ChooseModel{std::string("p-1")});
  s->set_pending("b2", "u1", AwaitAnswer{"req-9", nlohmann::json::array({{{"question", "Q"}}})});
  EXPECT_EQ(s->get_pending("b1", "u1"), BotPending(ChooseThinking{}));
  EXPECT_EQ(s->get_pending("b1", "u2"), BotPending(ChooseModel{std::string("p-1")}));
  EXPECT_EQ(s->get_pending("b2", "u1"),
            BotPending(AwaitAnswer{"req-9", nlohmann::json::array({{{"question", "Q"}}})}));
  s->clear_pending("b1", "u1");
  s->clear_pending("b1", "u1");
  EXPECT_EQ(s->get_pending("b1", "u1"), std::nullopt);
  EXPECT_EQ(s->get_pending("b1", "u2"), BotPending(ChooseModel{std::string("p-1")}));
}

class RebuildOwner : public ::testing::Test {
 protected:
  testkit::TempDir dir_{"tw-bots"};
  std::shared_ptr<state::AppState> st_ = testkit::open_state(dir_.path());

  void sql(const std::string& text) {
    auto c = st_->db->lock();
    char* err = nullptr;
    int rc = sqlite3_exec(c->db(), text.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }
};

TEST_F(RebuildOwner, AddsTheStoredOwnersAndKeepsTheRest) {
  sql("INSERT INTO workspaces (id, name, path, git_detected, created_at, last_opened_at) VALUES (1, 'w', '/w', 0, 't', 't');"
      "INSERT INTO tasks (id, workspace_id, title, created_at, updated_at) VALUES (5, 1, 'a', 't', 't'), "
      "(7, 1, 'b', 't', 't'), (9, 1, 'c', 't', 't');");
  {
    auto c = st_->db->lock();
    store::set_bot_session_task(*c, "b1", "alice", 5);
    store::set_bot_session_task(*c, "b2", "bob", 7);
    store::set_bot_session_workspace(*c, "b2", "carol", 1);  // no task: no owner
  }
  auto s = new_bot_session_state();
  s->set_task_owner(9, "b1", "dave");
  s->set_task_owner(5, "old", "owner");
  s->rebuild_owner(*st_->db);
  EXPECT_EQ(s->owner_of_task(5), (TaskOwner{"b1", "alice"}));
  EXPECT_EQ(s->owner_of_task(7), (TaskOwner{"b2", "bob"}));
  EXPECT_EQ(s->owner_of_task(9), (TaskOwner{"b1", "dave"}));
  EXPECT_EQ(s->owner_of_task(1), std::nullopt);
  s->clear_task_owner(9);
  s->clear_task_owner(9);
  EXPECT_EQ(s->owner_of_task(9), std::nullopt);

  // A store that cannot be read leaves the map as it was.
  sql("DROP TABLE bot_sessions");
  ::tw::testing::capture_stderr();
  s->rebuild_owner(*st_->db);
  std::string err = ::tw::testing::captured_stderr();
  EXPECT_EQ(err.rfind("[bots] rebuild_owner failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("no such table: bot_sessions"), std::string::npos) << err;
  EXPECT_EQ(s->owner_of_task(7), (TaskOwner{"b2", "bob"}));
}

}  // namespace
}  // namespace tw::bots
