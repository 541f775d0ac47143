#include <gtest/gtest.h>

#include "base/core/core.h"
#include "drivers/claude/session_files.h"
#include "session/nested_records.h"
#include "session/test_util.h"

namespace tw::session {
namespace {

using testing::ScopedHome;
using testing::TempDir;
using testing::write_file;

TEST(SessionPaths, Layout) {
  TempDir tmp;
  ScopedHome home(tmp.path());
  EXPECT_EQ(claude_project_dir_name("/home/me/proj"), "-home-me-proj");
  EXPECT_EQ(claude_project_dir_name("D:\\代码\\app"), "D-----app");
  EXPECT_EQ(claude_session_transcript_path(false, "/w", "s1"), tmp.path() / ".claude/projects/-w/s1.jsonl");
  EXPECT_EQ(claude_session_sidecar_path(true, "/w", "s1"), tmp.path() / ".qoder/projects/-w/s1.segments.jsonl");
  EXPECT_EQ(claude_session_subagents_dir(false, "/w", "s1"), tmp.path() / ".claude/projects/-w/s1/subagents");
  EXPECT_EQ(claude_session_workflows_dir(false, "/w", "s1"), tmp.path() / ".claude/projects/-w/s1/workflows");
  EXPECT_THROW(claude_session_transcript_path(false, "/w", "../s1"), AppError);
  EXPECT_FALSE(session_transcript_exists("../../etc/passwd", false, "/w"));
}

TEST(SessionPaths, LocateTranscript) {
  TempDir tmp;
  ScopedHome home(tmp.path());
  fs::path repo = tmp.path() / "repo";
  fs::path wt = tmp.path() / "wt";
  EXPECT_EQ(locate_session_transcript(false, wt.string(), repo.string(), std::nullopt), wt.string());
  EXPECT_EQ(locate_session_transcript(false, std::nullopt, repo.string(), "s"), repo.string());
  write_file(claude_session_transcript_path(false, repo.string(), "s"), "{}");
  EXPECT_EQ(locate_session_transcript(false, wt.string(), repo.string(), "s"), repo.string());
  write_file(claude_session_transcript_path(false, wt.string(), "s"), "{}");
  EXPECT_EQ(locate_session_transcript(false, wt.string(), repo.string(), "s"), wt.string());

  // A worktree the agent made on its own under the workspace.
  fs::path agent_wt = repo / ".qoder" / "worktrees" / "fix-login";
  fs::create_directories(agent_wt);
  write_file(claude_session_transcript_path(true, agent_wt.string(), "q"), "{}");
  EXPECT_EQ(locate_session_transcript(true, std::nullopt, repo.string(), "q"), agent_wt.string());
  // Its encoded name ends in fix-login; a folder named fix_login is not rebuilt from it.
  fs::path underscored = repo / ".claude" / "worktrees" / "fix_login";
  fs::create_directories(underscored);
  write_file(claude_session_transcript_path(false, underscored.string(), "u"), "{}");
  EXPECT_EQ(locate_session_transcript(false, std::nullopt, repo.string(), "u"), repo.string());
}

TEST(SessionPaths, LastEnteredWorktreeAndUsage) {
  TempDir tmp;
  fs::path p = tmp.path() / "s.jsonl";
  auto enter = [](std::string id) {
    return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id + R"(","name":"EnterWorktree"}]}})";
  };
  auto result = [](std::string id, std::string text) {
    return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id + R"(","content":")" +
           text + R"("}]}})";
  };
  std::string exit = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"x","name":"ExitWorktree"}]}})";
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"entered", enter("e1") + "\n" + result("e1", "Created worktree at /w/a on branch b"), "/w/a"},
      {"no branch marker keeps the earlier one",
       enter("e1") + "\n" + result("e1", "Created worktree at /w/a on branch b") + "\n" + enter("e2") + "\n" +
           result("e2", "worktree at /w/b"),
       "/w/a"},
      {"exited", enter("e1") + "\n" + result("e1", "x worktree at /w/a on branch b") + "\n" + exit, std::nullopt},
      {"unknown id ignored", result("zz", "x worktree at /w/a on branch b"), std::nullopt},
      {"second result with the same id ignored",
       enter("e1") + "\n" + result("e1", "x worktree at /w/a on branch b") + "\n" + result("e1", "x worktree at /w/c on branch b"),
       "/w/a"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(p, c.text);
    EXPECT_EQ(last_entered_worktree(p), c.want);
  }

  std::string usage_lines =
      R"({"type":"assistant","message":{"usage":{"input_tokens":5,"output_tokens":2,"context_usage_ratio":0.5}}})"
      "\n"
      R"({"type":"assistant","isSidechain":true,"message":{"usage":{"input_tokens":9}}})"
      "\n"
      R"({"type":"assistant","message":{"content":[]}})"
      "\n  \n";
  EXPECT_EQ(claude_transcript_last_usage(usage_lines), (Usage{5, 0, 0, 2, 0.5}));
  EXPECT_EQ(claude_transcript_last_usage(R"({"type":"user","usage":{}})"), std::nullopt);
}

}  // namespace
}  // namespace tw::session
