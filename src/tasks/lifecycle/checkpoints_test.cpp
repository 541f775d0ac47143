#include "base/core/core.h"
#include "drivers/claude/claude.h"
#include "git/checkpoint.h"
#include "tasks/lifecycle/test_util.h"

namespace tw::task_cmds::testing {
namespace {

class CheckpointsTest : public CommandTest {
 protected:
  // A send: the checkpoint of a user message is taken before the agent answers it.
  void send(int64_t task_id, const fs::path& cwd, uint32_t ordinal) {
    git::capture_code_checkpoint(*state_->db, state_->data_dir, task_id, cwd, ordinal);
  }
  std::vector<std::string> refs(int64_t task_id) {
    std::string out = git::checkpoint_git(git::checkpoint_git_dir(state_->data_dir, task_id),
                                          std::nullopt, std::nullopt,
                                          std::vector<std::string>{"for-each-ref", "--format=%(refname)"});
    std::vector<std::string> lines;
    std::stringstream ss(out);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
  }
};

TEST_F(CheckpointsTest, ThreeSendsDiffAndRestore) {
  fs::path dir = root_ / "ws";
  auto ws = add_workspace(dir);
  auto task = add_task(ws.id, store::CliKind::kClaude);
  write_file(dir / ".gitignore", "*.log\n");
  write_file(dir / "a.txt", "one\n");
  write_file(dir / "gone.txt", "bye\n");
  send(task.id, dir, 0);
  write_file(dir / "a.txt", "one\ntwo\n");
  send(task.id, dir, 1);
  write_file(dir / ":(glob)*", "literal\n");  // a file whose name looks like pathspec magic
  send(task.id, dir, 2);
  EXPECT_EQ(ok("list_code_checkpoint_ordinals", {{"taskId", task.id}}), (Json{0, 1, 2}));

  // Since checkpoint 0: a.txt grew, gone.txt went, new files came. The answer reads from
  // now to the checkpoint: what a restore would change.
  fs::remove(dir / "gone.txt");
  write_file(dir / "bin.dat", std::string("\0\x01\x02", 3));
  write_file(dir / "x.log", "ignored\n");
  Json files = ok("code_checkpoint_diff_files", {{"taskId", task.id}, {"userOrdinal", 0}});
  std::map<std::string, Json> by_path;
  for (auto& f : files) by_path[f["path"]] = f;
  ASSERT_EQ(by_path.size(), 4u) << files.dump();
  EXPECT_EQ(by_path["a.txt"], (Json{{"path", "a.txt"},
                                    {"status", "M"},
                                    {"insertions", 0},
                                    {"deletions", 1},
                                    {"isUntracked", false}}));
  EXPECT_EQ(by_path["gone.txt"]["status"], "A");
  EXPECT_EQ(by_path[":(glob)*"]["status"], "D");
  EXPECT_EQ(by_path[":(glob)*"]["deletions"], 1);
  EXPECT_EQ(by_path["bin.dat"]["status"], "D");
  EXPECT_EQ(by_path["bin.dat"]["insertions"], 0);
  EXPECT_FALSE(by_path.count("x.log"));

  std::string diff = ok("code_checkpoint_file_diff", {{"taskId", task.id}, {"userOrdinal", 1}, {"path", ":(glob)*"}});
  EXPECT_NE(diff.find("-literal"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("a.txt"), std::string::npos) << diff;  // the path is not a glob
  // A message without a checkpoint is answered as a restore answers it, not as "no changes".
  EXPECT_EQ(err("code_checkpoint_file_diff", {{"taskId", task.id}, {"userOrdinal", 7}, {"path", "a.txt"}}),
            "not found: no code checkpoint for ordinal 7");
  EXPECT_EQ(err("code_checkpoint_diff_files", {{"taskId", task.id}, {"userOrdinal", 7}}),
            "not found: no code checkpoint for ordinal 7");

  EXPECT_EQ(ok("restore_code_checkpoint", {{"taskId", task.id}, {"userOrdinal", 1}}), Json(nullptr));
  EXPECT_EQ(read_file(dir / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(dir / "gone.txt"), "bye\n");
  EXPECT_FALSE(fs::exists(dir / ":(glob)*"));
  EXPECT_FALSE(fs::exists(dir / "bin.dat"));
  EXPECT_TRUE(fs::exists(dir / "x.log"));  // ignored files stay
  EXPECT_EQ(ok("list_code_checkpoint_ordinals", {{"taskId", task.id}}), (Json{0, 1}));
  size_t safety = 0;
  for (auto& r : refs(task.id)) safety += r.rfind("refs/tarnwheel/checkpoints/safety/", 0) == 0;
  EXPECT_EQ(safety, 1u);
}

TEST_F(CheckpointsTest, RefusalsAndEmptyAnswers) {
  fs::path dir = root_ / "ws";
  auto ws = add_workspace(dir);
  auto task = add_task(ws.id, store::CliKind::kClaude);
  write_file(dir / "a.txt", "x");
  EXPECT_EQ(ok("list_code_checkpoint_ordinals", {{"taskId", task.id}}), Json::array());
  EXPECT_EQ(ok("list_code_checkpoint_ordinals", {{"taskId", 888}}), Json::array());
  send(task.id, dir, 3);

  EXPECT_EQ(err("restore_code_checkpoint", {{"taskId", task.id}, {"userOrdinal", 7}}),
            "not found: no code checkpoint for ordinal 7");
  for (auto& r : refs(task.id)) EXPECT_EQ(r.find("safety"), std::string::npos) << r;
  EXPECT_EQ(err("code_checkpoint_diff_files", {{"taskId", 888}, {"userOrdinal", 0}}), "not found: task 888");
  EXPECT_EQ(err("restore_code_checkpoint", {{"taskId", 888}, {"userOrdinal", 0}}), "not found: task 888");
  EXPECT_NE(err("restore_code_checkpoint", {{"taskId", task.id}, {"userOrdinal", -1}}).find("expected u32"),
            std::string::npos);
}

TEST_F(CheckpointsTest, OrdinalsSortNumericallyAndSkipSafetyRefs) {
  fs::path dir = root_ / "ws";
  auto ws = add_workspace(dir);
  auto task = add_task(ws.id, store::CliKind::kClaude);
  write_file(dir / "a.txt", "x");
  for (uint32_t n : {10u, 2u, 33u}) send(task.id, dir, n);
  git::save_safety_checkpoint(git::checkpoint_git_dir(state_->data_dir, task.id), dir);
  EXPECT_EQ(ok("list_code_checkpoint_ordinals", {{"taskId", task.id}}), (Json{2, 10, 33}));
}

TEST_F(CheckpointsTest, SessionMovedIntoAgentWorktreeIsTheWorkTree) {
  fs::path dir = root_ / "ws";
  fs::path wt = dir / ".claude" / "worktrees" / "feat";
  fs::create_directories(wt);
  auto task = add_session_task(dir, store::CliKind::kClaude, "s1");
  write_file(session::claude_session_transcript_path(false, wt.string(), "s1"), lines({user_line("hi", "p1")}));
  write_file(wt / "w.txt", "1\n");
  send(task.id, wt, 0);
  write_file(wt / "w.txt", "1\n2\n");
  write_file(dir / "root.txt", "not part of the worktree\n");
  Json files = ok("code_checkpoint_diff_files", {{"taskId", task.id}, {"userOrdinal", 0}});
  ASSERT_EQ(files.size(), 1u) << files.dump();
  EXPECT_EQ(files[0]["path"], "w.txt");
}

TEST_F(CheckpointsTest, TerminalModeRefusesRestore) {
  set_hooks({.tui_holds_task = [](int64_t) { return true; }});
  fs::path dir = root_ / "ws";
  auto ws = add_workspace(dir);
  auto task = add_task(ws.id, store::CliKind::kClaude);
  write_file(dir / "a.txt", "x");
  send(task.id, dir, 0);
  write_file(dir / "a.txt", "changed");
  EXPECT_EQ(err("restore_code_checkpoint", {{"taskId", task.id}, {"userOrdinal", 0}}),
            "invalid input: 该任务正由终端模式持有:请先返回终端结束会话,或等待其空闲后自动结束");
  EXPECT_EQ(read_file(dir / "a.txt"), "changed");
}

}  // namespace
}  // namespace tw::task_cmds::testing
