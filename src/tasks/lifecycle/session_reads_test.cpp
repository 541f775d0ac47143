#include "drivers/claude/claude.h"
#include "support/idle_driver.h"
#include "tasks/lifecycle/test_util.h"

namespace tw::task_cmds::testing {
namespace {

using SessionReadsTest = CommandTest;

std::string finished_run_line(const std::string& tool_use_id, const std::string& run_id) {
  return Json{{"type", "user"},
              {"toolUseResult", {{"taskType", "local_workflow"}, {"runId", run_id}}},
              {"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", tool_use_id}}}}}}}
      .dump();
}

std::string launch_line(const std::string& tool_use_id, const std::string& run_id, const fs::path& dir) {
  Json payload = {{"status", "async_launched"}, {"runId", run_id},
                  {"transcriptDir", dir.string()}, {"taskId", "bg1"}};
  return Json{{"type", "user"},
              {"toolUseResult", {{"payload", payload.dump()}}},
              {"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", tool_use_id}}}}}}}
      .dump();
}

TEST_F(SessionReadsTest, WorkflowRunsFinishedThenLaunched) {
  fs::path dir = root_ / "ws";
  auto task = add_session_task(dir, store::CliKind::kClaude, "s1");
  fs::path wf = session::claude_session_workflows_dir(false, dir.string(), "s1");
  fs::path bg = root_ / "bg";
  fs::path bg2 = root_ / "bg2";
  write_file(session::claude_session_transcript_path(false, dir.string(), "s1"),
             lines({finished_run_line("tu1", "r1"), finished_run_line("tu2", "../escape"),
                    finished_run_line("tu3", "r-missing"), launch_line("tu4", "wf_1", bg),
                    launch_line("tu5", "wf_2", bg2), "not json"}));
  write_file(wf / "r1.json",
             Json{{"workflowName", "Build"}, {"status", "cancelled"}, {"result", "done"},
                  {"phases", {{{"title", "A"}}, Json::object(), {{"title", "C"}}}},
                  {"totalTokens", 0}}
                 .dump());
  // A record outside the folder must never be read through a run id.
  write_file(wf.parent_path() / "escape.json", Json{{"workflowName", "Evil"}}.dump());
  write_file(bg / "snapshot.json",
             Json{{"workflowName", "Bg"}, {"status", "running"}, {"result", "from snapshot"}}.dump());
  write_file(bg / "output.json", "  " + Json{{"runId", "wf_1"}, {"result", {{"a", 1}}}}.dump() + "\n");
  // No output.json: the snapshot's result is not shown.
  write_file(bg2 / "snapshot.json", Json{{"workflowName", "Bg2"}, {"result", "stale"}}.dump());

  Json runs = ok("reconstruct_workflow_runs", {{"taskId", task.id}});
  ASSERT_EQ(runs.size(), 3u) << runs.dump();
  EXPECT_EQ(runs[0]["name"], "Build");
  EXPECT_EQ(runs[0]["toolUseId"], "tu1");
  EXPECT_EQ(runs[0]["taskId"], "r1");
  EXPECT_EQ(runs[0]["status"], "failed");
  EXPECT_EQ(runs[0]["result"], "done");
  EXPECT_EQ(runs[0]["phases"], (Json{{{"index", 1}, {"title", "A"}}, {{"index", 3}, {"title", "C"}}}));
  EXPECT_EQ(runs[0]["usage"], (Json{{"total_tokens", 0}, {"tool_uses", 0}, {"duration_ms", 0}}));
  EXPECT_EQ(runs[1]["name"], "Bg");
  EXPECT_EQ(runs[1]["status"], "completed");
  EXPECT_EQ(runs[1]["result"], "{\n  \"a\": 1\n}");
  EXPECT_EQ(runs[2]["name"], "Bg2");
  EXPECT_TRUE(runs[2]["result"].is_null());

  // A Codex task never reads Claude Code workflow files.
  {
    auto conn = state_->db->lock();
    store::set_task_cli_kind(*conn, task.id, store::CliKind::kCodex);
  }
  EXPECT_EQ(ok("reconstruct_workflow_runs", {{"taskId", task.id}}), Json::array());
  EXPECT_EQ(ok("reconstruct_workflow_runs", {{"taskId", 4242}}), Json::array());
}

TEST_F(SessionReadsTest, WorkflowAgentTranscriptOfARun) {
  fs::path dir = root_ / "ws";
  auto task = add_session_task(dir, store::CliKind::kClaude, "s1");
  fs::path root = session::claude_session_subagents_dir(false, dir.string(), "s1") / "workflows";
  write_file(root / "run" / "agent-a7.jsonl", lines({assistant_line("step", "p")}));
  Json h = ok("read_workflow_agent_transcript", {{"taskId", task.id}, {"agentId", "a7"}});
  ASSERT_EQ(h.size(), 1u) << h.dump();
  EXPECT_EQ(h[0]["text"], "step");
  EXPECT_FALSE(h[0].contains("parentToolUseId"));
  for (std::string bad : {"../a7", "x/a7", "nope"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ok("read_workflow_agent_transcript", {{"taskId", task.id}, {"agentId", bad}}), Json::array());
  }
}

TEST_F(SessionReadsTest, LastUsageSkipsSidechainAndFamilies) {
  fs::path dir = root_ / "ws";
  auto task = add_session_task(dir, store::CliKind::kClaude, "s1");
  Json main_usage = {{"input_tokens", 10}, {"cache_creation_input_tokens", 2},
                     {"cache_read_input_tokens", 3}, {"output_tokens", 4}};
  write_file(session::claude_session_transcript_path(false, dir.string(), "s1"),
             lines({assistant_line("a", "p1", main_usage),
                    assistant_line("side", "p1", {{"input_tokens", 99}}, true), ""}));
  EXPECT_EQ(ok("task_last_usage", {{"taskId", task.id}}), main_usage);

  auto ws = add_workspace(dir);
  auto oc = add_task(ws.id, store::CliKind::kOpencode);
  EXPECT_EQ(ok("task_last_usage", {{"taskId", oc.id}}), Json(nullptr));
  EXPECT_EQ(ok("task_last_usage", {{"taskId", 777}}), Json(nullptr));
}

// A family behind the driver interface reads its own session files.
class UsageDriver : public driver::testing::IdleDriver {
 public:
  std::optional<session::Usage> last_usage(state::AppState&, driver::TaskRef task) override {
    asked.push_back(task);
    if (task.task_id != with_usage) return std::nullopt;
    return session::Usage{7, 1, 2, 3, std::nullopt};
  }
  int64_t with_usage = 0;
  std::vector<driver::TaskRef> asked;
};

TEST_F(SessionReadsTest, LastUsageOfAFamilyBehindTheDriverIsItsDrivers) {
  auto usage = std::make_shared<UsageDriver>();
  driver::registry(app_).add(store::CliKind::kDsh, usage);
  auto ws = add_workspace(root_ / "ws");
  auto with = add_task(ws.id, store::CliKind::kDsh);
  auto without = add_task(ws.id, store::CliKind::kDsh);
  usage->with_usage = with.id;
  EXPECT_EQ(ok("task_last_usage", {{"taskId", with.id}}),
            (Json{{"input_tokens", 7}, {"cache_creation_input_tokens", 1}, {"cache_read_input_tokens", 2},
                  {"output_tokens", 3}}));
  EXPECT_EQ(ok("task_last_usage", {{"taskId", without.id}}), Json(nullptr));
  ASSERT_EQ(usage->asked.size(), 2u);
  EXPECT_EQ(usage->asked[1].task_id, without.id);
  EXPECT_EQ(usage->asked[1].family, store::CliKind::kDsh);
}

TEST_F(SessionReadsTest, SendTargetByIdOrNameOnlyForClaudeFamilies) {
  fs::path dir = root_ / "ws";
  auto task = add_session_task(dir, store::CliKind::kClaude, "s1");
  fs::path sub = session::claude_session_subagents_dir(false, dir.string(), "s1");
  write_file(sub / "agent-b2.meta.json", Json{{"name", "N"}, {"toolUseId", "T"}}.dump());
  struct Case {
    std::string to;
    Json want;
  };
  const Case cases[] = {{"N", "T"}, {"b2", "T"}, {"n", nullptr}, {"B2", nullptr}, {"zz", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(ok("resolve_send_message_target", {{"taskId", task.id}, {"to", c.to}}), c.want);
  }
  // The same folder seen from a task of another family answers nothing.
  {
    auto conn = state_->db->lock();
    store::set_task_cli_kind(*conn, task.id, store::CliKind::kPi);
  }
  EXPECT_EQ(ok("resolve_send_message_target", {{"taskId", task.id}, {"to", "N"}}), Json(nullptr));
  EXPECT_EQ(err("resolve_send_message_target", {{"taskId", 31337}, {"to", "N"}}), "not found: task 31337");
}

}  // namespace
}  // namespace tw::task_cmds::testing
