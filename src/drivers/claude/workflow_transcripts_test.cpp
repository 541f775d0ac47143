#include <gtest/gtest.h>

#include "drivers/claude/session_files.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/test_util.h"

namespace tw::session {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(Workflows, RunRecords) {
  auto run = read_workflow_run(
      R"({"workflowName":"wf","status":"cancelled","result":"","phases":[{"title":"Plan"},{},{"title":"Build"}],
          "workflowProgress":[{"type":"workflow_agent","label":"a","phaseIndex":3,"tokens":100},
                              {"type":"workflow_agent","label":"b","phaseIndex":2,"tokens":50,"toolCalls":2,"state":"running","model":"m","agentId":"x"},
                              {"type":"other","label":"c"},{"type":"workflow_agent"}]})",
      "tu", "fallback");
  ASSERT_TRUE(run);
  EXPECT_EQ(serialize_workflow_run(*run),
            R"({"taskId":"fallback","toolUseId":"tu","name":"wf","status":"failed","phases":[{"index":1,"title":"Plan"},{"index":3,"title":"Build"}],"agents":[{"index":0,"label":"a","phaseIndex":3,"phaseTitle":"Build","state":"done"},{"index":0,"label":"b","phaseIndex":2,"phaseTitle":"","model":"m","state":"running","agentId":"x"}],"result":null,"usage":{"total_tokens":150,"tool_uses":2,"duration_ms":0}})");

  auto running = read_workflow_run(R"({"workflowName":"w","status":"running","taskId":"","workflowProgress":null,"progress":[{"type":"workflow_agent","label":"a","tokens":1}]})", "t", "f");
  EXPECT_EQ(running->status, "completed");
  EXPECT_EQ(running->task_id, "");
  EXPECT_TRUE(running->agents.empty());
  EXPECT_FALSE(running->usage);

  auto totals = read_workflow_run(R"({"workflowName":"w","totalTokens":0,"progress":[{"type":"workflow_agent","label":"a","tokens":0}]})", "t", "f");
  EXPECT_EQ(totals->usage, (SubAgentUsage{0, 0, 0}));
  EXPECT_FALSE(read_workflow_run(R"({"status":"done"})", "t", "f"));
  EXPECT_FALSE(read_workflow_run("not json", "t", "f"));
}

TEST(Workflows, SubAgentByNameAndAgentTranscripts) {
  TempDir tmp;
  fs::path sub = tmp.path() / "subagents";
  write_file(sub / "agent-a1.meta.json", R"({"name":"reviewer","toolUseId":"t1"})");
  write_file(sub / "agent-x.meta.json", R"({"name":"nobody"})");
  EXPECT_EQ(find_subagent_by_name(sub, "reviewer"), "t1");
  EXPECT_EQ(find_subagent_by_name(sub, "a1"), "t1");
  EXPECT_EQ(find_subagent_by_name(sub, "x"), std::nullopt);
  EXPECT_EQ(find_subagent_by_name(sub, "missing"), std::nullopt);

  fs::path wf = tmp.path() / "workflows";
  write_file(wf / "run1" / "agent-w1.jsonl",
             R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"hi"}]}})"
             "\n"
             R"({"type":"user","isMeta":true,"message":{"content":"The coordinator sent a message while you were working: go"}})");
  for (std::string bad : {"../x", "a\\b", "a/b", "", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(workflow_agent_transcript_path(wf, bad), std::nullopt);
  }
  auto path = workflow_agent_transcript_path(wf, "w1");
  ASSERT_TRUE(path);
  EXPECT_EQ(serialize_history(parse_workflow_agent_transcript(*path)),
            R"([{"role":"thinking","text":"t"},{"role":"assistant","text":"hi"},{"role":"sub_agent_prompt_injected","text":"go","parentToolUseId":""}])");
}

TEST(Workflows, LaunchLines) {
  std::string t =
      R"({"toolUseResult":{"taskType":"local_workflow","runId":"r1"},"message":{"content":[{"type":"tool_result","tool_use_id":5},{"type":"tool_result","tool_use_id":"tu1"}]}})"
      "\n  \n"
      R"({"toolUseResult":{"payload":"{\"status\":\"async_launched\",\"runId\":\"wf_1\",\"transcriptDir\":\"/d\",\"taskId\":\"k\"}"},"message":{"content":[{"type":"tool_result","tool_use_id":"tu2"}]}})"
      "\n"
      R"({"toolUseResult":{"payload":"{\"status\":\"async_launched\",\"runId\":\"x_1\",\"transcriptDir\":\"/d\",\"taskId\":\"k\"}"},"message":{"content":[{"type":"tool_result","tool_use_id":"tu3"}]}})";
  EXPECT_EQ(workflow_runs_from_transcript(t), (std::vector<std::pair<std::string, std::string>>{{"tu1", "r1"}}));
  EXPECT_EQ(scan_workflow_launches(t), (std::vector<WorkflowLaunch>{{"tu2", "wf_1", "/d"}}));
}

}  // namespace
}  // namespace tw::session
