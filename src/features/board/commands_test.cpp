// The board commands through the dispatcher, with a real store and a real git repository.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "drivers/driver/driver.h"
#include "features/board/board.h"
#include "store/workspaces.h"
#include "support/idle_driver.h"
#include "support/testkit.h"

namespace tw::board::testing {
namespace {

using store::BoardColumn;
using Json = nlohmann::json;
namespace fs = std::filesystem;

class StopRecorder : public driver::testing::IdleDriver {
 public:
  boost::asio::awaitable<void> stop(dispatch::App&, state::AppState&, driver::TaskRef task) override {
    stopped.push_back(task.task_id);
    co_return;
  }
  std::vector<int64_t> stopped;
};

class BoardCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.path() / "repo";
    testkit::init_repo(repo_);
    st_ = testkit::open_state(dir_.path() / "data");
    runner_.app().manage(st_);
    driver::registry(runner_.app()).add(store::CliKind::kClaude, driver_);
    register_commands(runner_.dispatcher());
    auto c = st_->db->lock();
    ws_ = store::upsert_workspace(*c, "repo", repo_.string(), true).id;
  }
  Json input(const std::string& title, const std::string& column, Json extra = Json::object()) {
    Json in = {{"title", title},     {"description", "d"},   {"column", column},     {"priority", "medium"},
               {"tags", Json::array()}, {"workspaceId", ws_}, {"useWorktree", false}, {"cliKind", "claude"}};
    in.update(extra);
    return in;
  }
  int64_t create(const std::string& title, const std::string& column) {
    return runner_.ok("board_create_card", {{"input", input(title, column)}})["id"];
  }
  std::string column(int64_t id) {
    for (const auto& c : runner_.ok("board_list_cards", Json::object())) {
      if (c["id"] == id) return c["column"];
    }
    return "gone";
  }
  void put(int64_t id, BoardColumn col) {
    auto c = st_->db->lock();
    store::set_board_card_column(*c, id, col, 1000);
  }

  testkit::TempDir dir_{"tw-board-cmds"};
  fs::path repo_;
  testkit::RecordingSink sink_;
  testkit::CommandRunner runner_{sink_};
  std::shared_ptr<state::AppState> st_;
  std::shared_ptr<StopRecorder> driver_ = std::make_shared<StopRecorder>();
  int64_t ws_ = 0;
};

// The listing tells the window which cards' tasks wait for the user, after the card's own keys.
TEST_F(BoardCommands, TheListingMarksCardsWhoseTaskWaits) {
  const int64_t waiting = create("waits", "review");
  const int64_t working = create("works", "pending");
  const int64_t idle = create("no task", "planning");
  int64_t waiting_task = 0;
  {
    auto c = st_->db->lock();
    waiting_task = store::create_task_with_config(*c, ws_, "t1", store::NewTaskConfig{}).id;
    const int64_t working_task = store::create_task_with_config(*c, ws_, "t2", store::NewTaskConfig{}).id;
    store::set_board_card_task(*c, waiting, waiting_task);
    store::set_board_card_task(*c, working, working_task);
  }
  auto flags = [&]() {
    std::map<int64_t, Json> out;
    for (const auto& c : nlohmann::ordered_json::parse(runner_.ok_wire("board_list_cards", Json::object()))) {
      EXPECT_EQ(c.size(), 20u) << c.dump();
      EXPECT_EQ(std::prev(c.end()).key(), "taskWaiting") << c.dump();
      out[c["id"].get<int64_t>()] = c["taskWaiting"];
    }
    return out;
  };
  // Without the families' hooks no task waits.
  EXPECT_EQ(flags(), (std::map<int64_t, Json>{{waiting, false}, {working, false}, {idle, false}}));
  auto hooks = std::make_shared<BoardHooks>();
  hooks->task_has_pending_interaction = [&](int64_t task, std::optional<store::CliKind>) { return task == waiting_task; };
  runner_.app().manage(hooks);
  EXPECT_EQ(flags(), (std::map<int64_t, Json>{{waiting, true}, {working, false}, {idle, false}}));
}

TEST_F(BoardCommands, TheColumnRule) {
  const char* names[] = {"planning", "pending", "in_progress", "review", "done"};
  // Allowed targets by the table; a move within a column is always allowed.
  const std::set<std::pair<int, int>> allowed = {{0, 1}, {0, 4}, {1, 0}, {1, 4}, {3, 1}, {3, 4}, {4, 1}};
  const int64_t id = create("c", "planning");
  for (int from = 0; from < 5; ++from) {
    for (int to = 0; to < 5; ++to) {
      SCOPED_TRACE(std::string(names[from]) + " -> " + names[to]);
      put(id, static_cast<BoardColumn>(from));
      sink_.clear();
      auto a = runner_.call("board_move_card", {{"cardId", id}, {"toColumn", names[to]}, {"position", 1500.5}});
      const bool ok = from == to || allowed.count({from, to});
      EXPECT_EQ(a.ok, ok) << a.value;
      if (ok) {
        EXPECT_EQ(column(id), names[to]);
        ASSERT_EQ(sink_.snapshot().size(), 1u);
        EXPECT_EQ(sink_.snapshot()[0].payload, (Json{{"cardId", id}}));
      } else {
        EXPECT_EQ(a.value, "io error: 不允许的状态迁移");
        EXPECT_EQ(column(id), names[from]);
        EXPECT_TRUE(sink_.snapshot().empty());
      }
    }
  }
}

TEST_F(BoardCommands, ChecksAndTheirTexts) {
  EXPECT_EQ(runner_.err("board_create_card", {{"input", input("  ", "pending")}}), "io error: 标题不能为空");
  EXPECT_EQ(runner_.err("board_create_card", {{"input", input("x", "in_progress")}}), "io error: 处理中列由系统托管");
  Json dup = input("x", "pending");
  dup.erase("cliKind");
  EXPECT_EQ(runner_.err("board_create_card", {{"input", dup}}),
            "invalid args `input` for command `board_create_card`: missing field `cliKind`");
  const int64_t a = create("a", "pending");
  // A refused move in an update saves nothing.
  auto before = runner_.ok("board_list_cards", Json::object())[0];
  EXPECT_EQ(runner_.err("board_update_card", {{"cardId", a}, {"input", input("renamed", "review")}}),
            "io error: 不允许的状态迁移");
  EXPECT_EQ(runner_.ok("board_list_cards", Json::object())[0], before);
  runner_.ok("board_update_card", {{"cardId", a}, {"input", input("renamed", "done")}});
  EXPECT_EQ(runner_.ok("board_list_cards", Json::object())[0]["title"], "renamed");
  EXPECT_EQ(runner_.err("board_confirm_card", {{"cardId", a}}), "io error: 仅待确认卡片可确认完成");
  put(a, BoardColumn::kReview);
  runner_.ok("board_confirm_card", {{"cardId", a}});
  EXPECT_EQ(column(a), "done");

  // Comments: a blank one is refused; moveToPending brings a done card back, not one in progress.
  EXPECT_EQ(runner_.err("board_add_comment", {{"cardId", a}, {"body", " \n"}, {"moveToPending", true}}),
            "io error: 评论不能为空");
  Json comment = runner_.ok("board_add_comment", {{"cardId", a}, {"body", " again "}, {"moveToPending", true}});
  EXPECT_EQ(comment["body"], "again");
  EXPECT_EQ(comment["deliveredAt"], nullptr);
  EXPECT_EQ(column(a), "pending");
  put(a, BoardColumn::kInProgress);
  runner_.ok("board_add_comment", {{"cardId", a}, {"body", "later"}, {"moveToPending", true}});
  EXPECT_EQ(column(a), "in_progress");
  EXPECT_EQ(runner_.ok("board_list_comments", {{"cardId", a}}).size(), 2u);
  // A comment for a missing card leaves nothing behind.
  EXPECT_EQ(runner_.err("board_add_comment", {{"cardId", 999}, {"body", "x"}, {"moveToPending", false}}),
            "io error: FOREIGN KEY constraint failed");
  {
    auto c = st_->db->lock();
    EXPECT_TRUE(store::list_board_comments(*c, 999).empty());
  }

  EXPECT_EQ(runner_.ok("board_search_cards", {{"query", "   "}}), Json::array());
  EXPECT_EQ(runner_.ok("board_search_cards", {{"query", " AGAIN "}}), Json::array({a}));
  for (auto [given, stored] : std::vector<std::pair<int, int>>{{0, 1}, {20, 8}, {3, 3}}) {
    runner_.ok("board_set_max_concurrent", {{"max", given}});
    EXPECT_EQ(runner_.ok("board_get_config", Json::object()), (Json{{"maxConcurrent", stored}}));
  }
  const int64_t b = create("b", "planning");
  EXPECT_EQ(runner_.err("board_add_dependency", {{"cardId", b}, {"dependsOnCardId", b}}), "io error: 不能依赖自身");
  EXPECT_EQ(runner_.err("board_add_dependency", {{"cardId", b}, {"dependsOnCardId", 777}}), "not found: board_card 777");
  runner_.ok("board_add_dependency", {{"cardId", b}, {"dependsOnCardId", a}});
  EXPECT_EQ(runner_.err("board_add_dependency", {{"cardId", a}, {"dependsOnCardId", b}}), "io error: 依赖会形成环");
  runner_.ok("board_remove_dependency", {{"cardId", b}, {"dependsOnCardId", a}});
  runner_.ok("board_remove_dependency", {{"cardId", b}, {"dependsOnCardId", a}});
}

TEST_F(BoardCommands, DeleteStopsTheTaskAndRemovesOnlyTheCardsOwnWorktree) {
  struct Case {
    const char* name;
    std::string relative;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"the dispatcher's own", ".claude/worktrees/wt-0a1b2c3d", true},
      {"another worktrees folder", "elsewhere/worktrees/mine", false},
      {"a name not made by the dispatcher", ".claude/worktrees/feature", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t id = create(k.name, "pending");
    const fs::path wt = repo_ / k.relative;
    const std::string branch = "b-" + std::to_string(id);
    testkit::git(repo_, {"worktree", "add", "-q", "-b", branch, wt.string()});
    int64_t task = 0;
    {
      auto c = st_->db->lock();
      task = store::insert_task(*c, ws_, "t", store::Model::kOpus, store::Effort::kHigh, store::PermissionMode::kDefault,
                                store::CliKind::kClaude, std::nullopt, std::nullopt)
                 .id;
      store::set_task_worktree(*c, task, wt.string(), branch);
      store::set_board_card_task(*c, id, task);
    }
    EXPECT_EQ(runner_.ok("board_delete_card", {{"cardId", id}}), Json(nullptr));
    EXPECT_EQ(column(id), "gone");
    EXPECT_EQ(driver_->stopped.back(), task);
    {
      auto c = st_->db->lock();
      EXPECT_THROW(store::get_task(*c, task), AppError);
    }
    EXPECT_EQ(fs::exists(wt), !k.removed);
  }
  EXPECT_EQ(runner_.err("board_delete_card", {{"cardId", 4242}}), "not found: board_card 4242");
}

}  // namespace
}  // namespace tw::board::testing
