#include "drivers/hermes/hermes.h"
#include "drivers/kimi/kimi.h"
#include "drivers/pi/pi.h"
#include "tasks/lifecycle/test_util.h"
#include "drivers/claude/claude.h"
#include "base/core/core.h"
#include "git/checkpoint.h"
#include "session/sidecar.h"

namespace tw::task_cmds::testing {
namespace {

class ForkTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    driver::registry(app_).add(store::CliKind::kPi, std::make_shared<pi::PiAgent>());
    // Kimi Code and Hermes are served by their driver, registered as set-up does (no
    // agent process can start here: this fixture has no event emitter).
    kimi::install(app_);
    hermes::install(app_);
  }
  // Three turns p0..p2 in the transcript and their sidecar entries.
  void write_session(bool qoder, const fs::path& cwd, const std::string& sid) {
    write_file(session::claude_session_transcript_path(qoder, cwd.string(), sid),
               lines({user_line("one", "p0"), assistant_line("a0", "p0"), user_line("two", "p1"),
                      assistant_line("a1", "p1"), user_line("three", "p2"),
                      assistant_line("a2", "p2")}));
    fs::path sidecar = session::claude_session_sidecar_path(qoder, cwd.string(), sid);
    for (uint32_t k = 0; k < 3; ++k) session::append_sidecar(sidecar, {1, k, 1, {session::seg::Text{"s"}}});
  }
};

size_t sidecar_lines(const fs::path& p) {
  std::string text = read_file(p);
  return std::count(text.begin(), text.end(), '\n');
}

TEST_F(ForkTest, ClaudeForkFromWorktreeLandsInWorkspaceFolder) {
  fs::path ws_dir = root_ / "ws";
  fs::path wt = root_ / "wt";
  fs::create_directories(wt);
  auto src = add_session_task(ws_dir, store::CliKind::kClaude, "s1");
  {
    auto conn = state_->db->lock();
    store::set_task_worktree(*conn, src.id, wt.string(), "feat");
    store::rename_task(*conn, src.id, "Plan");
    store::update_task_model_config(*conn, src.id, store::Model::kHaiku, store::Effort::kLow,
                                    store::PermissionMode::kPlan, "prov", std::nullopt);
  }
  write_session(false, wt, "s1");
  std::string before = read_file(session::claude_session_transcript_path(false, wt.string(), "s1"));

  Json t = ok("fork_task_to_new_session", {{"taskId", src.id}, {"throughUserOrdinal", 1}});
  EXPECT_EQ(t["title"], "Plan（分叉）");
  EXPECT_EQ(t["cli_kind"], "claude");
  EXPECT_EQ(t["model"], "haiku");
  EXPECT_EQ(t["provider_id"], "prov");
  EXPECT_TRUE(t["provider_model"].is_null());
  EXPECT_TRUE(t["worktree_path"].is_null());
  EXPECT_TRUE(t["qoder_session_id"].is_null());
  std::string sid = t["claude_session_id"];
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(sid[14], '4');  // version 4

  fs::path copy = session::claude_session_transcript_path(false, ws_dir.string(), sid);
  EXPECT_EQ(session::count_user_messages(copy), 2u);
  EXPECT_EQ(sidecar_lines(session::claude_session_sidecar_path(false, ws_dir.string(), sid)), 2u);
  EXPECT_EQ(read_file(session::claude_session_transcript_path(false, wt.string(), "s1")), before);

  // Through the last turn: the whole session; the title grows once more.
  Json again = ok("fork_task_to_new_session", {{"taskId", t["id"]}, {"throughUserOrdinal", 9}});
  EXPECT_EQ(again["title"], "Plan（分叉）（分叉）");
  EXPECT_EQ(session::count_user_messages(session::claude_session_transcript_path(
                false, ws_dir.string(), again["claude_session_id"].get<std::string>())),
            2u);
  EXPECT_EQ(ok("list_tasks", {{"workspaceId", src.workspace_id}}).size(), 3u);
}

TEST_F(ForkTest, QoderForkUsesQoderSessionColumnAndFolders) {
  fs::path ws_dir = root_ / "ws";
  auto src = add_session_task(ws_dir, store::CliKind::kQoder, "q1");
  write_session(true, ws_dir, "q1");
  Json t = ok("fork_task_to_new_session", {{"taskId", src.id}, {"throughUserOrdinal", 0}});
  EXPECT_TRUE(t["claude_session_id"].is_null());
  std::string sid = t["qoder_session_id"];
  EXPECT_EQ(session::count_user_messages(session::claude_session_transcript_path(true, ws_dir.string(), sid)), 1u);
  EXPECT_TRUE(t["provider_id"].is_null());
}

TEST_F(ForkTest, ForkRefusalsLeaveNoRow) {
  fs::path ws_dir = root_ / "ws";
  auto ws = add_workspace(ws_dir);
  auto no_session = add_task(ws.id, store::CliKind::kClaude);
  auto missing_file = add_session_task(ws_dir, store::CliKind::kClaude, "gone");
  auto hermes = add_task(ws.id, store::CliKind::kHermes);
  auto kimi = add_task(ws.id, store::CliKind::kKimi);
  auto codex = add_task(ws.id, store::CliKind::kCodex);
  struct Case {
    std::string name;
    int64_t id;
    std::string want;
  };
  const Case cases[] = {
      {"no session", no_session.id, "not found: no claude session for task " + std::to_string(no_session.id)},
      {"hermes", hermes.id, "invalid input: Hermes 暂不支持编辑重发/分叉(协议无回滚能力)"},
      {"kimi", kimi.id, "invalid input: Kimi Code 暂不支持编辑重发/分叉(协议无回滚能力)"},
      {"codex", codex.id, "internal: fork_task_to_new_session: the Codex driver is not available in this build"},
      {"missing task", 9999, "not found: task 9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err("fork_task_to_new_session", {{"taskId", c.id}, {"throughUserOrdinal", 0}}), c.want);
  }
  EXPECT_EQ(err("fork_task_to_new_session", {{"taskId", missing_file.id}, {"throughUserOrdinal", 0}})
                .rfind("not found: source jsonl ", 0),
            0u);
  EXPECT_EQ(ok("list_tasks", {{"workspaceId", ws.id}}).size(), 5u);
  // Nothing of a failed copy stays in the project folder.
  fs::path project = session::claude_project_dir(false, ws_dir.string());
  EXPECT_FALSE(fs::exists(project) && !fs::is_empty(project));
}

TEST_F(ForkTest, TerminalModeRefusesForkAndRollback) {
  auto src = add_session_task(root_ / "ws", store::CliKind::kClaude, "s1");
  set_hooks({.tui_holds_task = [](int64_t) { return true; }});
  std::string want = "invalid input: 该任务正由终端模式持有:请先返回终端结束会话,或等待其空闲后自动结束";
  EXPECT_EQ(err("fork_task_to_new_session", {{"taskId", src.id}, {"throughUserOrdinal", 0}}), want);
  EXPECT_EQ(err("fork_session_at_user_message", {{"taskId", src.id}, {"userMessageIndex", 0}}), want);
  EXPECT_EQ(err("fork_task_to_new_session", {{"taskId", 424242}, {"throughUserOrdinal", 0}}), want);
}

TEST_F(ForkTest, RollbackResetsOnFirstOrGhostMessage) {
  struct Case {
    std::string name;
    store::CliKind kind;
    uint32_t n;
  };
  const Case cases[] = {{"first message", store::CliKind::kClaude, 0},
                        {"ghost message", store::CliKind::kClaude, 3},
                        {"qoder first", store::CliKind::kQoder, 0}};
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool qoder = c.kind == store::CliKind::kQoder;
    fs::path dir = root_ / ("ws" + std::to_string(k++));
    auto task = add_session_task(dir, c.kind, "s1");
    {
      auto conn = state_->db->lock();
      // The other family's column must survive a reset of this one.
      if (qoder) store::set_claude_session_id(*conn, task.id, "keep");
    }
    write_session(qoder, dir, "s1");
    fs::path transcript = session::claude_session_transcript_path(qoder, dir.string(), "s1");
    std::string before = read_file(transcript);
    plant_process(task.id, std::nullopt);
    EXPECT_EQ(ok("fork_session_at_user_message", {{"taskId", task.id}, {"userMessageIndex", c.n}}), Json(nullptr));
    store::Task after = get_task(task.id);
    EXPECT_FALSE(qoder ? after.qoder_session_id.has_value() : after.claude_session_id.has_value());
    if (qoder) { EXPECT_EQ(after.claude_session_id, "keep"); }
    EXPECT_EQ(read_file(transcript), before);  // left on disk
    fs::path sidecar = session::claude_session_sidecar_path(qoder, dir.string(), "s1");
    EXPECT_EQ(fs::exists(sidecar) ? sidecar_lines(sidecar) : 0u, c.n);
    EXPECT_FALSE(has_process(task.id));  // no process holds the session any more
  }
}

TEST_F(ForkTest, RollbackCutsTranscriptAndPrunesLaterCheckpoints) {
  fs::path dir = root_ / "ws";
  auto task = add_session_task(dir, store::CliKind::kClaude, "s1");
  write_session(false, dir, "s1");
  plant_process(task.id, std::nullopt);
  fs::path repo = git::checkpoint_git_dir(state_->data_dir, task.id);
  for (uint32_t n : {0u, 1u, 2u}) git::capture_turn_checkpoint(repo, dir, n);

  EXPECT_EQ(ok("fork_session_at_user_message", {{"taskId", task.id}, {"userMessageIndex", 1}}), Json(nullptr));
  fs::path transcript = session::claude_session_transcript_path(false, dir.string(), "s1");
  EXPECT_EQ(session::count_user_messages(transcript), 1u);
  EXPECT_EQ(get_task(task.id).claude_session_id, "s1");
  EXPECT_EQ(sidecar_lines(session::claude_session_sidecar_path(false, dir.string(), "s1")), 3u);
  bool backup = false;
  for (auto& e : fs::directory_iterator(transcript.parent_path())) {
    if (e.path().filename().string().rfind("s1.jsonl.bak.", 0) == 0) {
      backup = true;
      EXPECT_EQ(session::count_user_messages(e.path()), 3u);
    }
  }
  EXPECT_TRUE(backup);
  EXPECT_EQ(ok("list_code_checkpoint_ordinals", {{"taskId", task.id}}), (Json{0, 1}));
  EXPECT_FALSE(has_process(task.id));
}

TEST_F(ForkTest, RollbackRefusalsByFamily) {
  auto ws = add_workspace(root_ / "ws");
  struct Case {
    store::CliKind kind;
    std::string want;
  };
  const Case cases[] = {
      {store::CliKind::kPi, "invalid input: Pi 对话已使用 JSONL RPC；会话树分叉尚未接入，请先在 Pi 中开启新会话"},
      {store::CliKind::kHermes, "invalid input: Hermes 暂不支持编辑重发/分叉(协议无回滚能力)"},
      {store::CliKind::kKimi, "invalid input: Kimi Code 暂不支持编辑重发/分叉(协议无回滚能力)"},
      {store::CliKind::kDsh, "internal: fork_session_at_user_message: the dsh driver is not available in this build"},
      {store::CliKind::kOpencode, "internal: fork_session_at_user_message: the OpenCode driver is not available in this build"},
      {store::CliKind::kClaude, "not found: no claude session for task "},
  };
  std::vector<int64_t> refused;
  for (const auto& c : cases) {
    auto t = add_task(ws.id, c.kind);
    plant_process(t.id, std::nullopt);
    refused.push_back(t.id);
    SCOPED_TRACE(c.want);
    std::string want = c.want;
    if (c.kind == store::CliKind::kClaude) want += std::to_string(t.id);
    EXPECT_EQ(err("fork_session_at_user_message", {{"taskId", t.id}, {"userMessageIndex", 0}}), want);
  }
  for (int64_t id : refused) EXPECT_TRUE(has_process(id));  // nothing was stopped for a refused task
}

}  // namespace
}  // namespace tw::task_cmds::testing
