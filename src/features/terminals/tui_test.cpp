#include <gtest/gtest.h>

#include "base/core/core.h"
#include "features/terminals/terminals.h"
#include "store/tasks.h"
#include "support/idle_driver.h"
#include "support/testkit.h"
#include "tasks/lifecycle/task_cmds.h"
#include "tasks/send/send.h"

namespace tw::terminals {
namespace {

using Json = nlohmann::json;
using testkit::CommandRunner;
using testkit::RecordingSink;
using testkit::TempDir;

// A family whose interactive CLI is a shell script; it counts the ends of the mode.
class ScriptFamily : public driver::testing::IdleDriver {
 public:
  std::string script = "echo started; sleep 300";
  bool refuse = false;
  std::atomic<int> ended{0};
  std::atomic<int> undone{0};

  boost::asio::awaitable<driver::TuiLaunch> prepare_tui_launch(dispatch::App&, state::AppState&, store::Task task,
                                                               store::Workspace ws) override {
    if (refuse) throw AppError::invalid("任务正在运行:等当前轮次结束后再进入终端");
    driver::TuiLaunch l;
    l.command.program = "sh";
    l.command.args = {"-c", script};
    l.command.cwd = ws.path;
    l.command.label = "codex";
    l.command.env = {{"TW_TASK", std::to_string(task.id)}};
    l.undo = [this] { ++undone; };
    co_return l;
  }
  void tui_ended(state::AppState&, const store::Task&, const store::Workspace&) override { ++ended; }
};

class TuiTest : public ::testing::Test {
 protected:
  TuiTest() : runner_(sink_) {
    state_ = testkit::open_state(tmp_ / "data");
    {
      auto c = state_->db->lock();
      ws_ = store::upsert_workspace(*c, "w", tmp_.path().string(), false).id;
      task_ = store::insert_task(*c, ws_, "t", store::Model::kOpus, store::Effort::kHigh,
                                 store::PermissionMode::kDefault, store::CliKind::kCodex, std::nullopt, std::nullopt)
                  .id;
    }
    auto& app = runner_.app();
    app.manage(state_);
    app.manage(platform::OrphanGuard::start());
    send::install(app);
    app.manage(std::make_shared<task_cmds::TaskCmdsHooks>());
    family_ = std::make_shared<ScriptFamily>();
    driver::registry(app).add(store::CliKind::kCodex, family_);
    install(app);
    register_commands(runner_.dispatcher());
    send::register_commands(runner_.dispatcher());
    task_cmds::register_commands(runner_.dispatcher());
  }
  ~TuiTest() override { kill_all_terminals(runner_.app()); }

  Json start() { return runner_.ok("task_tui_start", {{"taskId", task_}, {"cols", 80}, {"rows", 24}}); }
  std::vector<std::string> tui_states() {
    std::vector<std::string> out;
    for (const auto& e : sink_.snapshot()) {
      if (e.name == "task/tui" && e.payload["taskId"] == task_) out.push_back(e.payload["state"]);
    }
    return out;
  }
  bool wait_states(size_t n) {
    return sink_.wait_for([&](const auto& ev) {
      size_t k = 0;
      for (const auto& e : ev) k += e.name == "task/tui";
      return k >= n;
    });
  }
  TuiContext& ctx() { return *runner_.app().try_state<TuiContext>(); }
  bool eventually_released() { return testkit::eventually([&] { return !ctx().tui->holds(task_); }); }

  TempDir tmp_;
  RecordingSink sink_;
  CommandRunner runner_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<ScriptFamily> family_;
  int64_t ws_ = 0;
  int64_t task_ = 0;
};

TEST_F(TuiTest, HeldTaskRefusesSendStopAndForkAndStopEndsItOnce) {
  Json reply = start();
  const std::string tid = reply["terminalId"];
  EXPECT_EQ(reply["permissionDegraded"], false);
  EXPECT_TRUE(tid.rfind("tid_" + std::to_string(ws_) + "_", 0) == 0);
  const std::string held = "invalid input: " + std::string(send::kTuiHoldsText);
  EXPECT_EQ(runner_.err("send_message", {{"taskId", task_},
                                         {"parts", Json::array({{{"kind", "text"}, {"text", "hi"}}})},
                                         {"displaySegments", Json::array()}}),
            held);
  EXPECT_EQ(runner_.err("stop_task", {{"taskId", task_}}), held);
  EXPECT_EQ(runner_.err("fork_task_to_new_session", {{"taskId", task_}, {"throughUserOrdinal", 1}}), held);
  EXPECT_EQ(runner_.err("task_tui_start", {{"taskId", task_}, {"cols", 80}, {"rows", 24}}),
            "invalid input: 任务已处于终端模式");
  // A TUI terminal is never listed among the workspace's shells.
  EXPECT_EQ(runner_.ok("terminal_list", {{"wsId", ws_}}), Json::array());
  EXPECT_EQ(runner_.ok("task_tui_status", {{"taskId", task_}}),
            Json({{"state", "active"}, {"terminalId", tid}, {"permissionDegraded", false}}));

  runner_.ok("task_tui_stop", {{"taskId", task_}});
  ASSERT_TRUE(wait_states(2));
  EXPECT_EQ(tui_states(), (std::vector<std::string>{"active", "exited"}));
  EXPECT_EQ(family_->ended.load(), 1);
  EXPECT_TRUE(runner_.ok("task_tui_status", {{"taskId", task_}}).is_null());
  EXPECT_TRUE(runner_.call("task_tui_stop", {{"taskId", task_}}).ok);
  // Sends are no longer refused by the guard (the idle family takes them).
  EXPECT_TRUE(runner_.call("send_message", {{"taskId", task_},
                                            {"parts", Json::array({{{"kind", "text"}, {"text", "hi"}}})},
                                            {"displaySegments", Json::array()}})
                  .ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(tui_states().size(), 2u) << "exactly one exited";
}

TEST_F(TuiTest, ACliThatEndsAtOnceIsActiveThenExitedAndReleasesTheTask) {
  family_->script = "exit 0";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    sink_.clear();
    start();
    ASSERT_TRUE(wait_states(2));
    EXPECT_EQ(tui_states(), (std::vector<std::string>{"active", "exited"}));
    EXPECT_TRUE(eventually_released());
  }
}

TEST_F(TuiTest, FailedLaunchesLeaveNoEntry) {
  family_->refuse = true;
  EXPECT_EQ(runner_.err("task_tui_start", {{"taskId", task_}, {"cols", 80}, {"rows", 24}}),
            "invalid input: 任务正在运行:等当前轮次结束后再进入终端");
  EXPECT_FALSE(ctx().tui->holds(task_));
  family_->refuse = false;
  auto& c = ctx();
  // A start that fails at the spawn takes back what the family stored.
  struct Missing : ScriptFamily {
    boost::asio::awaitable<driver::TuiLaunch> prepare_tui_launch(dispatch::App& a, state::AppState& s,
                                                                 store::Task t, store::Workspace w) override {
      auto l = co_await ScriptFamily::prepare_tui_launch(a, s, t, w);
      l.command.program = "/nonexistent/tw-no-cli";
      co_return l;
    }
  };
  auto missing = std::make_shared<Missing>();
  driver::registry(runner_.app()).add(store::CliKind::kKimi, missing);
  int64_t kimi_task;
  {
    auto conn = state_->db->lock();
    kimi_task = store::insert_task(*conn, ws_, "k", store::Model::kOpus, store::Effort::kHigh,
                                   store::PermissionMode::kDefault, store::CliKind::kKimi, std::nullopt, std::nullopt)
                    .id;
  }
  std::string err = runner_.err("task_tui_start", {{"taskId", kimi_task}, {"cols", 80}, {"rows", 24}});
  EXPECT_EQ(err, "invalid input: No such file or directory");
  EXPECT_EQ(missing->undone.load(), 1);
  EXPECT_FALSE(c.tui->holds(kimi_task));
  EXPECT_TRUE(tui_states().empty());
  // Unknown tasks: the store's error; attach and status of a task without an entry.
  EXPECT_EQ(runner_.err("task_tui_start", {{"taskId", 999}, {"cols", 80}, {"rows", 24}}), "not found: task 999");
  EXPECT_EQ(runner_.ok("task_tui_attach", {{"taskId", 999}}),
            Json({{"alive", false}, {"terminalId", nullptr}, {"permissionDegraded", false}}));
  EXPECT_TRUE(runner_.ok("task_tui_detach", {{"taskId", 999}}).is_null());
  EXPECT_TRUE(tui_states().empty());
}

TEST_F(TuiTest, DetachDrainsOnlyTheLatestGenerationAfterQuiet) {
  std::atomic<int64_t> now{0};
  ctx().now_ms = [&] { return now.load(); };
  ctx().drain_poll = std::chrono::hours(1);  // the checks are driven by hand below
  Json reply = start();
  const std::string tid = reply["terminalId"];
  now = *ctx().terminals->last_output(tid);

  runner_.ok("task_tui_detach", {{"taskId", task_}});
  auto first = ctx().tui->get(task_)->generation;
  runner_.ok("task_tui_detach", {{"taskId", task_}});
  auto second = ctx().tui->get(task_)->generation;
  EXPECT_EQ(second, first + 1);
  now += 60000;
  // The drain of the first detach gives up: a later detach took over.
  EXPECT_FALSE(drain_tui_check(ctx(), task_, first));
  EXPECT_TRUE(ctx().tui->holds(task_));

  // Attach takes it back: the current drain stops at its next check.
  Json attached = runner_.ok("task_tui_attach", {{"taskId", task_}});
  EXPECT_EQ(attached, Json({{"alive", true}, {"terminalId", tid}, {"permissionDegraded", false}}));
  EXPECT_FALSE(drain_tui_check(ctx(), task_, second));
  EXPECT_TRUE(ctx().tui->holds(task_));

  // Detached again: recent output keeps it; ten quiet seconds end it.
  runner_.ok("task_tui_detach", {{"taskId", task_}});
  auto third = ctx().tui->get(task_)->generation;
  now = *ctx().terminals->last_output(tid) + 9999;
  EXPECT_TRUE(drain_tui_check(ctx(), task_, third));
  now += 1;
  EXPECT_FALSE(drain_tui_check(ctx(), task_, third));
  EXPECT_FALSE(ctx().tui->holds(task_));
  ASSERT_TRUE(sink_.wait_for([&](const auto& ev) {
    for (const auto& e : ev) {
      if (e.name == "terminal://exit/" + tid) return true;
    }
    return false;
  }));
  EXPECT_EQ(tui_states(), (std::vector<std::string>{"active", "draining", "draining", "active", "draining", "exited"}));
}

TEST_F(TuiTest, WorkspaceRemovalAndConfigChangesEndTheMode) {
  start();
  end_task_tui_if_active(ctx(), task_ + 1);  // not held: nothing
  kill_workspace_terminals(*ctx().terminals, ws_);
  ASSERT_TRUE(wait_states(2));
  EXPECT_EQ(tui_states(), (std::vector<std::string>{"active", "exited"}));
  EXPECT_FALSE(ctx().tui->holds(task_));

  sink_.clear();
  start();
  end_task_tui_if_active(ctx(), task_);
  ASSERT_TRUE(wait_states(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(tui_states(), (std::vector<std::string>{"active", "exited"}));
}

}  // namespace
}  // namespace tw::terminals
