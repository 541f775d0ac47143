#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <latch>

#include "dispatch/app.h"
#include "drivers/pi/pi.h"
#include "store/workspaces.h"
#include "support/idle_driver.h"
#include "tasks/settings/test_support.h"

namespace tw::config_cmds::testing {
namespace {

class LoggingDriver : public driver::testing::IdleDriver {
 public:
  LoggingDriver(HookLog& log, std::string what) : log_(log), what_(std::move(what)) {}
  asio::awaitable<void> clean_up_on_delete(dispatch::App&, state::AppState&, driver::TaskRef task) override {
    log_.add(what_ + " " + std::to_string(task.task_id));
    co_return;
  }

 private:
  HookLog& log_;
  std::string what_;
};

// The Pi agent itself (it forgets the task's session file), telling the log it was asked.
class LoggingPiAgent : public pi::PiAgent {
 public:
  explicit LoggingPiAgent(HookLog& log) : log_(log) {}
  asio::awaitable<void> clean_up_on_delete(dispatch::App& app, state::AppState& st, driver::TaskRef task) override {
    log_.add("stop_pi " + std::to_string(task.task_id));
    co_await pi::PiAgent::clean_up_on_delete(app, st, task);
  }

 private:
  HookLog& log_;
};

class DeletionTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // Every family is ended through its registered driver, a driver that serves two
    // families once (Claude Code and Qoder share one, Kimi Code and Hermes another).
    auto acp = std::make_shared<LoggingDriver>(log_, "stop_acp");
    driver::registry(app_).add(store::CliKind::kKimi, acp);
    driver::registry(app_).add(store::CliKind::kHermes, acp);
    driver::registry(app_).add(store::CliKind::kOpencode, std::make_shared<LoggingDriver>(log_, "stop_opencode"));
    driver::registry(app_).add(store::CliKind::kPi, std::make_shared<LoggingPiAgent>(log_));
    driver::registry(app_).add(store::CliKind::kCodex, std::make_shared<LoggingDriver>(log_, "stop_codex"));
    auto claude = std::make_shared<LoggingDriver>(log_, "stop_claude");
    driver::registry(app_).add(store::CliKind::kClaude, claude);
    driver::registry(app_).add(store::CliKind::kQoder, claude);
    driver::registry(app_).add(store::CliKind::kDsh, std::make_shared<LoggingDriver>(log_, "stop_dsh"));
    h().kill_workspace_terminals = [this](int64_t ws) { log_.add("terminals " + std::to_string(ws)); };
    ws_ = workspace();
  }
  fs::path checkpoint(int64_t id) {
    fs::path dir = folders_.data / "checkpoints" / std::to_string(id) / "snap.git";
    fs::create_directories(dir / "objects");
    std::ofstream(dir / "HEAD") << "ref: refs/heads/main\n";
    return dir.parent_path();
  }
  // The detached removal was queued before the answer. Once every thread of the blocking
  // pool (four) sits in this barrier at the same time, everything queued earlier is done.
  void settle() {
    std::latch all(4), done(4);
    for (int i = 0; i < 4; ++i) {
      asio::post(app_.blocking(), [&] {
        all.arrive_and_wait();
        done.count_down();
      });
    }
    done.wait();
  }
  std::vector<std::string> live_steps(int64_t id) {
    std::string n = std::to_string(id);
    // The terminal mode first, then the registered drivers in family order.
    return {"tui " + n,    "stop_claude " + n,   "stop_codex " + n, "stop_opencode " + n,
            "stop_acp " + n, "stop_pi " + n, "stop_dsh " + n};
  }
  int64_t ws_ = 0;
};

TEST_F(DeletionTest, DeleteTaskEndsEverythingLiveThenRowThenCheckpoints) {
  int64_t id = task(ws_, store::CliKind::kCodex);
  int64_t keep = task(ws_);
  fs::path cp = checkpoint(id);
  fs::path other_cp = checkpoint(keep);
  sql(R"(INSERT INTO app_settings(key, value) VALUES ('pi_session_paths_v1', '{")" + std::to_string(id) +
      R"(":"/s/a.jsonl",")" + std::to_string(keep) + R"(":"/s/b.jsonl"}'))");
  EXPECT_TRUE(ok("delete_task", {{"taskId", id}}).is_null());
  EXPECT_EQ(log_.take(), live_steps(id));
  EXPECT_EQ(err("set_task_pinned", {{"taskId", id}, {"pinned", true}}), "not found: task " + std::to_string(id));
  EXPECT_EQ(Json::parse(*setting("pi_session_paths_v1")), (Json{{std::to_string(keep), "/s/b.jsonl"}}));
  settle();
  EXPECT_FALSE(fs::exists(cp));
  EXPECT_TRUE(fs::exists(other_cp));

  // Twice, and for an id that never existed: null, nothing fails.
  EXPECT_TRUE(ok("delete_task", {{"taskId", id}}).is_null());
  EXPECT_TRUE(ok("delete_task", {{"taskId", 123456}}).is_null());
  EXPECT_NE(err("delete_task", {{"taskId", "1"}}).find("`taskId`"), std::string::npos);
}

class FailingDriver : public driver::testing::IdleDriver {
 public:
  asio::awaitable<void> clean_up_on_delete(dispatch::App&, state::AppState&, driver::TaskRef) override {
    throw AppError::internal("driver gone");
    co_return;
  }
};

TEST_F(DeletionTest, HookFailuresDoNotStopTheDeletion) {
  int64_t id = task(ws_);
  driver::registry(app_).add(store::CliKind::kClaude, std::make_shared<FailingDriver>());
  EXPECT_TRUE(ok("delete_task", {{"taskId", id}}).is_null());
  auto g = db_->lock();
  EXPECT_THROW(store::get_task(*g, id), AppError);
}

TEST_F(DeletionTest, DeletionFailureKeepsCheckpoints) {
  int64_t id = task(ws_);
  fs::path cp = checkpoint(id);
  sql("CREATE TRIGGER no_delete BEFORE DELETE ON tasks BEGIN SELECT RAISE(ABORT, 'locked by test'); END;");
  EXPECT_EQ(err("delete_task", {{"taskId", id}}), "io error: locked by test");
  settle();
  EXPECT_TRUE(fs::exists(cp));
  EXPECT_EQ(get(id).id, id);
}

TEST_F(DeletionTest, RemoveWorkspaceTakesAllItsTasks) {
  int64_t other_ws = workspace("/tmp/other");
  int64_t a = task(ws_);
  int64_t b = task(ws_, store::CliKind::kPi);
  int64_t kept = task(other_ws);
  sql("INSERT INTO group_chats(id, workspace_id, title, created_at) VALUES (5, " + std::to_string(ws_) +
      ", 'g', 'x')");
  int64_t grouped = task(ws_);
  sql("UPDATE tasks SET group_id = 5 WHERE id = " + std::to_string(grouped));
  fs::path cp_a = checkpoint(a), cp_kept = checkpoint(kept);

  EXPECT_TRUE(ok("remove_workspace", {{"workspaceId", ws_}}).is_null());
  auto calls = log_.take();
  for (int64_t id : {a, b, grouped}) {
    for (const auto& step : live_steps(id)) {
      EXPECT_NE(std::find(calls.begin(), calls.end(), step), calls.end()) << step;
    }
  }
  EXPECT_EQ(calls.back(), "terminals " + std::to_string(ws_));
  {
    auto g = db_->lock();
    auto all = store::list_all_tasks(*g);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, kept);
    ASSERT_EQ(store::list_workspaces(*g).size(), 1u);
  }
  settle();
  EXPECT_FALSE(fs::exists(cp_a));
  EXPECT_TRUE(fs::exists(cp_kept));
  EXPECT_TRUE(ok("remove_workspace", {{"workspaceId", 999}}).is_null());
}

}  // namespace
}  // namespace tw::config_cmds::testing
