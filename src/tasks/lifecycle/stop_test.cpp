#include "drivers/hermes/hermes.h"
#include "drivers/kimi/kimi.h"
#include "session/emitter.h"
#include "session/sidecar.h"
#include "support/idle_driver.h"
#include "tasks/lifecycle/test_util.h"

namespace tw::task_cmds::testing {
namespace {

using Baseline = std::optional<std::set<std::string>>;

class StopTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Kimi Code and Hermes are served by their driver, registered as set-up does (no
    // agent process can start here: this fixture has no event emitter).
    kimi::install(app_);
    hermes::install(app_);
  }
  // The task's process is in a turn that began with `baseline_` (between turns without
  // one); the stop ends it and answers that baseline.
  void with_process(int64_t task_id) { plant_process(task_id, baseline_); }
  std::vector<std::pair<std::string, Json>> status_events() {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& e : sink_.take()) {
      if (e.name == "task/status") out.emplace_back(e.name, e.payload);
    }
    return out;
  }
  Baseline baseline_;
  std::vector<std::string> calls_;
};

// Stop and interrupt as a registered driver sees them: each call is recorded.
class RecordingDriver : public driver::testing::IdleDriver {
 public:
  explicit RecordingDriver(std::vector<std::string>& calls) : calls_(calls) {}
  boost::asio::awaitable<void> stop(dispatch::App&, state::AppState&, driver::TaskRef task) override {
    calls_.push_back("stop " + std::to_string(task.task_id));
    co_return;
  }
  boost::asio::awaitable<void> interrupt(dispatch::App&, state::AppState&, driver::TaskRef task) override {
    calls_.push_back("interrupt " + std::to_string(task.task_id));
    co_return;
  }

 private:
  std::vector<std::string>& calls_;
};

// No Claude Code driver: the neutral commands alone.
class StopWithoutClaudeTest : public StopTest {
 protected:
  StopWithoutClaudeTest() { with_claude_ = false; }
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(StopTest, RollsBackOnlyTheStoppedPrompt) {
  fs::path dir = root_ / "ws";
  auto task = add_session_task(dir, store::CliKind::kClaude, "s1");
  {
    auto conn = state_->db->lock();
    store::set_task_status(*conn, task.id, store::TaskStatus::kRunning);
  }
  fs::path transcript = session::claude_session_transcript_path(false, dir.string(), "s1");
  std::string original = lines({user_line("one", "p1"), assistant_line("a", "p1"), "not json",
                                user_line("two", "p2"), assistant_line("b", "p2")});
  write_file(transcript, original);
  baseline_ = std::set<std::string>{"p1"};
  with_process(task.id);

  EXPECT_EQ(ok("stop_task", {{"taskId", task.id}}), Json(nullptr));
  EXPECT_EQ(read_file(transcript), lines({user_line("one", "p1"), assistant_line("a", "p1")}));
  store::Task after = get_task(task.id);
  EXPECT_EQ(after.status, store::TaskStatus::kIdle);
  EXPECT_EQ(after.claude_session_id, "s1");
  auto events = status_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, (Json{{"taskId", task.id}, {"status", "idle"}}));
  // The cut was preceded by a copy of the whole transcript.
  auto names = names_in(transcript.parent_path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "s1.jsonl");
  EXPECT_EQ(read_file(transcript.parent_path() / names[1]), original);
}

// A session keeps its id as long as anything of an earlier prompt is left, even when the
// user's own line of that prompt is gone (compacted away).
TEST_F(StopTest, EarlierPromptWithoutUserLineKeepsTheSession) {
  fs::path dir = root_ / "ws";
  auto task = add_session_task(dir, store::CliKind::kClaude, "s1");
  fs::path transcript = session::claude_session_transcript_path(false, dir.string(), "s1");
  fs::path sidecar = session::claude_session_sidecar_path(false, dir.string(), "s1");
  write_file(transcript, lines({assistant_line("earlier answer", "p1"), user_line("stopped", "p2")}));
  session::append_sidecar(sidecar, {1, 0, 1, {}});
  baseline_ = std::set<std::string>{"p1"};
  with_process(task.id);

  EXPECT_EQ(ok("stop_task", {{"taskId", task.id}}), Json(nullptr));
  EXPECT_EQ(read_file(transcript), lines({assistant_line("earlier answer", "p1")}));
  EXPECT_TRUE(fs::exists(sidecar));
  EXPECT_EQ(get_task(task.id).claude_session_id, "s1");
}

TEST_F(StopTest, FirstTurnOfNewSessionIsAnOrphan) {
  struct Case {
    std::string name;
    store::CliKind kind;
    std::optional<std::string> transcript;
  };
  const std::string first_turn = lines({user_line("hi", "p1"), assistant_line("a", "p1")});
  // Lines that carry no prompt id are not cut, and none of them is a message of the user.
  const std::string nothing_to_cut =
      lines({R"({"type":"summary","summary":"s"})", R"({"type":"user","message":{"content":"x"}})"});
  const Case cases[] = {{"claude", store::CliKind::kClaude, first_turn},
                        {"qoder", store::CliKind::kQoder, first_turn},
                        {"nothing to cut", store::CliKind::kClaude, nothing_to_cut},
                        {"transcript missing", store::CliKind::kClaude, std::nullopt}};
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool qoder = c.kind == store::CliKind::kQoder;
    fs::path dir = root_ / ("ws" + std::to_string(k++));
    auto task = add_session_task(dir, c.kind, "s1");
    {
      auto conn = state_->db->lock();
      if (qoder) store::set_claude_session_id(*conn, task.id, "other");
    }
    fs::path transcript = session::claude_session_transcript_path(qoder, dir.string(), "s1");
    fs::path sidecar = session::claude_session_sidecar_path(qoder, dir.string(), "s1");
    if (c.transcript) write_file(transcript, *c.transcript);
    session::append_sidecar(sidecar, {1, 0, 1, {}});
    baseline_ = std::set<std::string>{};
    with_process(task.id);

    EXPECT_EQ(ok("stop_task", {{"taskId", task.id}}), Json(nullptr));
    EXPECT_FALSE(fs::exists(transcript));
    EXPECT_FALSE(fs::exists(sidecar));
    // The deleted transcript survives as its copy beside it.
    std::vector<std::string> copies;
    for (auto& name : names_in(transcript.parent_path())) {
      if (name.rfind("s1.jsonl.bak.", 0) == 0) copies.push_back(name);
    }
    if (c.transcript) {
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read_file(transcript.parent_path() / copies[0]), *c.transcript);
    } else {
      EXPECT_TRUE(copies.empty());
    }
    store::Task after = get_task(task.id);
    if (qoder) {
      EXPECT_FALSE(after.qoder_session_id.has_value());
      EXPECT_EQ(after.claude_session_id, "other");
    } else {
      EXPECT_FALSE(after.claude_session_id.has_value());
    }
    EXPECT_EQ(status_events().size(), 1u);
  }
}

// A process between turns, and no process at all, leave the transcript alone.
TEST_F(StopTest, NoLiveProcessTouchesNoFile) {
  fs::path dir = root_ / "ws";
  auto task = add_session_task(dir, store::CliKind::kClaude, "s1");
  fs::path transcript = session::claude_session_transcript_path(false, dir.string(), "s1");
  std::string text = lines({user_line("hi", "p9")});
  write_file(transcript, text);
  baseline_ = std::nullopt;
  for (bool between_turns : {true, false}) {
    SCOPED_TRACE(between_turns ? "between turns" : "no process");
    if (between_turns) with_process(task.id);
    EXPECT_EQ(ok("stop_task", {{"taskId", task.id}}), Json(nullptr));
    EXPECT_FALSE(has_process(task.id));
    EXPECT_EQ(read_file(transcript), text);
    EXPECT_EQ(names_in(transcript.parent_path()), (std::vector<std::string>{"s1.jsonl"}));
    EXPECT_EQ(status_events().size(), 1u);
  }
}

// A stopped turn tells no end of its own: the prompts it left are not told to a page that
// connects later. Another task's prompt stays.
TEST_F(StopTest, AStoppedTurnTakesItsWaitingPromptsWithIt) {
  auto ws = add_workspace(root_ / "ws");
  auto task = add_task(ws.id, store::CliKind::kClaude);
  auto other = add_task(ws.id, store::CliKind::kClaude);
  auto emitter = app_.try_state<session::TaskEventEmitter>();
  ASSERT_TRUE(emitter);
  auto& waiting = emitter->waiting_prompts();
  for (auto id : {task.id, other.id}) {
    emitter->emit_task_event(std::to_string(id), session::ev::PermissionRequest{"p1", "Bash", Json{{"command", "ls"}}});
  }
  baseline_ = std::set<std::string>{};
  with_process(task.id);
  EXPECT_EQ(waiting.of(std::to_string(task.id)).size(), 1u);
  EXPECT_EQ(ok("stop_task", {{"taskId", task.id}}), Json(nullptr));
  EXPECT_TRUE(waiting.of(std::to_string(task.id)).empty());
  EXPECT_EQ(waiting.of(std::to_string(other.id)).size(), 1u);
}

TEST_F(StopWithoutClaudeTest, RefusalsChangeNothing) {
  fs::path dir = root_ / "ws";
  auto task = add_session_task(dir, store::CliKind::kClaude, "s1");
  auto ws = add_workspace(dir);
  auto codex = add_task(ws.id, store::CliKind::kCodex);
  {
    auto conn = state_->db->lock();
    store::set_task_status(*conn, task.id, store::TaskStatus::kRunning);
  }
  // Without the driver, stop and interrupt name what is missing.
  EXPECT_EQ(err("stop_task", {{"taskId", task.id}}),
            "internal: stop_task: the Claude Code driver is not available in this build");
  EXPECT_EQ(err("interrupt_task", {{"taskId", task.id}}),
            "internal: interrupt_task: the Claude Code driver is not available in this build");
  EXPECT_EQ(get_task(task.id).status, store::TaskStatus::kRunning);
  EXPECT_TRUE(status_events().empty());
}

TEST_F(StopWithoutClaudeTest, TerminalModeRefusesStopButNotInterrupt) {
  bool held = true;
  set_hooks({.tui_holds_task = [&](int64_t) { return held; }});
  driver::registry(app_).add(store::CliKind::kQoder, std::make_shared<RecordingDriver>(calls_));
  auto task = add_session_task(root_ / "ws", store::CliKind::kQoder, "s1");
  EXPECT_EQ(err("stop_task", {{"taskId", task.id}}),
            "invalid input: 该任务正由终端模式持有:请先返回终端结束会话,或等待其空闲后自动结束");
  EXPECT_EQ(ok("interrupt_task", {{"taskId", task.id}}), Json(nullptr));
  EXPECT_EQ(calls_, (std::vector<std::string>{"interrupt " + std::to_string(task.id)}));
  EXPECT_TRUE(status_events().empty());  // an interrupt leaves the status to the reader
}

TEST_F(StopTest, OtherFamiliesAndMissingTasks) {
  auto ws = add_workspace(root_ / "ws");
  // A Claude Code process that none of the commands below may end.
  auto claude_task = add_task(ws.id, store::CliKind::kClaude);
  with_process(claude_task.id);
  // Families with no driver registered here (Kimi Code and Hermes have theirs).
  for (auto kind : {store::CliKind::kCodex, store::CliKind::kOpencode, store::CliKind::kPi, store::CliKind::kDsh}) {
    auto t = add_task(ws.id, kind);
    for (std::string cmd : {"stop_task", "interrupt_task"}) {
      SCOPED_TRACE(cmd + " " + std::to_string(static_cast<int>(kind)));
      std::string e = err(cmd, {{"taskId", t.id}});
      EXPECT_NE(e.find("driver is not available in this build"), std::string::npos) << e;
    }
  }
  EXPECT_EQ(err("stop_task", {{"taskId", 5555}}), "not found: task 5555");
  EXPECT_EQ(err("interrupt_task", {{"taskId", 5555}}), "not found: task 5555");
  EXPECT_TRUE(has_process(claude_task.id));
}

}  // namespace
}  // namespace tw::task_cmds::testing
