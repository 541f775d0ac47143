#include "tasks/settings/worktree.h"

#include <fstream>

#include "drivers/claude/claude.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "tasks/settings/test_support.h"

namespace tw::config_cmds::testing {
namespace {

// A repository with one commit and a linked worktree on branch "feature".
class WorktreeTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    repo_ = fs::canonical(root_) / "repo";
    fs::create_directories(repo_);
    git(repo_, {"init", "-q", "-b", "main"});
    { std::ofstream(repo_ / "a.txt") << "a\n"; }
    git(repo_, {"add", "a.txt"});
    git(repo_, {"commit", "-q", "-m", "one"});
    linked_ = fs::canonical(root_) / "wt-feature";
    git(repo_, {"worktree", "add", "-q", "-b", "feature", linked_.string()});
    ws_ = workspace(repo_.string());
    // Claude Code reads its sessions' worktrees, registered as set-up does.
    auto claude = std::make_shared<claude::ClaudeAgent>();
    driver::registry(app_).add(store::CliKind::kClaude, claude);
    driver::registry(app_).add(store::CliKind::kQoder, claude);
  }
  // A Claude Code transcript for `cwd` that enters a worktree and, optionally, leaves it.
  void transcript(const std::string& session, const fs::path& cwd, bool exits) {
    fs::path file = session::claude_session_transcript_path(false, cwd.string(), session);
    fs::create_directories(file.parent_path());
    std::ofstream out(file);
    out << R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"EnterWorktree","id":"tu1"}]}})" << "\n";
    out << R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","content":"Created worktree at )"
        << cwd.string() << R"( on branch feature"}]}})" << "\n";
    if (exits) {
      out << R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"ExitWorktree","id":"tu2"}]}})" << "\n";
    }
  }
  Json reconcile(int64_t id) { return ok("reconcile_task_worktree", {{"taskId", id}}); }

  fs::path repo_, linked_;
  int64_t ws_ = 0;
};

TEST_F(WorktreeTest, SetTaskWorktreeRecordsGitsBranch) {
  int64_t id = task(ws_);
  struct Case {
    const char* name;
    Json path;
    Json branch;
  };
  const Case cases[] = {
      {"linked worktree", linked_.string(), "feature"},
      {"main folder", repo_.string(), "main"},
      {"other spelling", linked_.string() + "/", nullptr},
      {"no worktree", "/nowhere/at/all", nullptr},
      {"cleared", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json t = ok("set_task_worktree", {{"taskId", id}, {"worktreePath", c.path}});
    EXPECT_EQ(t["worktree_path"], c.path);
    EXPECT_EQ(t["worktree_branch"], c.branch);
  }
  EXPECT_EQ(err("set_task_worktree", {{"taskId", 999}, {"worktreePath", nullptr}}), "not found: task 999");
  EXPECT_EQ(err("set_task_worktree", {{"taskId", 999}, {"worktreePath", "/x"}}), "not found: task 999");
  // A workspace that is no repository: the folder is stored, with no branch, no error.
  int64_t plain = task(workspace((root_ / "plain").string()));
  Json t = ok("set_task_worktree", {{"taskId", plain}, {"worktreePath", "/x"}});
  EXPECT_EQ(t["worktree_path"], "/x");
  EXPECT_TRUE(t["worktree_branch"].is_null());
}

TEST_F(WorktreeTest, ReconcileMatchedMissingAdoptedNone) {
  // Matched: the branch was switched since binding; the binding is refreshed to git's form.
  int64_t bound = task(ws_);
  std::string upper = linked_.string();
  upper.back() = static_cast<char>(std::toupper(upper.back()));  // "...wt-featurE"
  {
    auto g = db_->lock();
    store::set_task_worktree(*g, bound, upper, "old");
  }
  git(linked_, {"checkout", "-q", "-b", "switched"});
  Json r = reconcile(bound);
  EXPECT_EQ(r["worktreeStatus"], "ok");
  EXPECT_EQ(r["task"]["worktree_path"], linked_.string());
  EXPECT_EQ(r["task"]["worktree_branch"], "switched");

  // Missing: bound to the main folder, or to a removed worktree; the row is left alone.
  int64_t on_main = task(ws_);
  {
    auto g = db_->lock();
    store::set_task_worktree(*g, on_main, repo_.string(), "main");
  }
  r = reconcile(on_main);
  EXPECT_EQ(r["worktreeStatus"], "missing");
  EXPECT_EQ(r["task"]["worktree_path"], repo_.string());
  git(repo_, {"worktree", "remove", "--force", linked_.string()});
  r = reconcile(bound);
  EXPECT_EQ(r["worktreeStatus"], "missing");
  EXPECT_EQ(get(bound).worktree_path, linked_.string());
}

TEST_F(WorktreeTest, ReconcileAdoptsTheWorktreeTheSessionEntered) {
  int64_t adopt = task(ws_);
  int64_t left = task(ws_);
  int64_t no_session = task(ws_, store::CliKind::kCodex);
  {
    auto g = db_->lock();
    store::set_claude_session_id(*g, adopt, "sess-in");
    store::set_claude_session_id(*g, left, "sess-out");
  }
  transcript("sess-in", linked_, false);
  transcript("sess-out", linked_, true);

  Json r = reconcile(adopt);
  EXPECT_EQ(r["worktreeStatus"], "ok");
  EXPECT_EQ(r["task"]["worktree_path"], linked_.string());
  EXPECT_EQ(r["task"]["worktree_branch"], "feature");
  r = reconcile(left);
  EXPECT_EQ(r["worktreeStatus"], "none");
  EXPECT_TRUE(r["task"]["worktree_path"].is_null());
  EXPECT_EQ(reconcile(no_session)["worktreeStatus"], "none");

  EXPECT_EQ(err("reconcile_task_worktree", {{"taskId", 999}}), "not found: task 999");
  sql("PRAGMA foreign_keys = OFF; UPDATE tasks SET workspace_id = 77 WHERE id = " +
      std::to_string(left) + "; PRAGMA foreign_keys = ON;");
  EXPECT_EQ(err("reconcile_task_worktree", {{"taskId", left}}), "not found: workspace");
}

TEST(WorktreePorcelain, BareDetachedAndBranches) {
  // The task worktree commands read git's list through src/git's parser.
  auto list = git::parse_worktree_list(
      "worktree /srv/bare.git\nbare\n\n"
      "worktree /srv/main\nHEAD 0123\nbranch refs/heads/main\n\n"
      "worktree /srv/wt\nHEAD 4567\ndetached\n\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Worktree{"/srv/main", "main", "0123", true}));
  EXPECT_EQ(list[1], (Worktree{"/srv/wt", std::nullopt, "4567", false}));
  EXPECT_TRUE(git::parse_worktree_list("").empty());
}

}  // namespace
}  // namespace tw::config_cmds::testing
