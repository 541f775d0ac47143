// The two tickers of a live process against real files in a temporary home: the
// sub-agent transcript tail and the workflow snapshot poller, tick by tick, and both
// running for real behind the fake `claude`.
#include "drivers/claude/session_files.h"
#include "drivers/claude/test_fixture.h"

namespace tw::claude {
namespace {

using testing::read_file;

std::string transcript_line(const std::string& text) {
  return Json{{"type", "assistant"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}
      .dump();
}

void append(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

// Rewrites a file and moves its modification time on, so that a change never hides
// behind the file system's time stamp resolution.
void rewrite(const fs::path& p, const std::string& text, int step) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(step));
}

class TickerTest : public testing::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    make_driver(services());
  }

  // A registered process record without a child, as the tickers see it.
  void register_record(uint64_t launch_id, std::optional<std::string> session_id) {
    driver_->procs().with([&](auto& map) {
      auto p = std::make_unique<ClaudeProcess>();
      p->launch_id = launch_id;
      p->session_id = std::move(session_id);
      p->cwd = work_.string();
      map[task_] = std::move(p);
    });
  }
  template <class F>
  void edit(F&& f) {
    ASSERT_TRUE(driver_->procs().with_task(task_, std::forward<F>(f)));
  }
  // Serialized events of the task, then forgotten.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    for (auto& e : task_events()) out.push_back(e.dump());
    sink_.clear();
    return out;
  }
};

TEST_F(TickerTest, TailSkipsExistingLinesAndReadsEachNewCompleteLineOnce) {
  register_record(7, std::nullopt);
  ClaudeDriver::TailState state;
  fs::path dir = session::claude_session_subagents_dir(false, work_.string(), "s1");
  fs::create_directories(dir);
  std::ofstream(dir / "agent-a.meta.json") << R"({"toolUseId":"tu-1"})";
  std::string five;
  for (int i = 0; i < 5; ++i) five += transcript_line("old " + std::to_string(i)) + "\n";
  std::ofstream(dir / "agent-a.jsonl", std::ios::binary) << five;

  // Nothing without a session id, nor without a registered sub-agent.
  edit([](ClaudeProcess& p) { p.subagent_tool_use_ids.insert("tu-1"); });
  EXPECT_TRUE(driver_->tail_subagents_tick(task_, 7, state));
  edit([](ClaudeProcess& p) {
    p.session_id = "s1";
    p.subagent_tool_use_ids.clear();
  });
  EXPECT_TRUE(driver_->tail_subagents_tick(task_, 7, state));
  EXPECT_TRUE(state.transcripts.empty());

  // First found: the five lines already there are counted, not shown.
  edit([](ClaudeProcess& p) { p.subagent_tool_use_ids.insert("tu-1"); });
  EXPECT_TRUE(driver_->tail_subagents_tick(task_, 7, state));
  EXPECT_EQ(state.transcripts.at("tu-1"), dir / "agent-a.jsonl");
  EXPECT_TRUE(take_events().empty());

  // A sixth line and a line still being written: only the sixth.
  append(dir / "agent-a.jsonl", transcript_line("new") + "\n" + R"({"type":"assistant","message":{"content":[{"type":"text","text":"par)");
  EXPECT_TRUE(driver_->tail_subagents_tick(task_, 7, state));
  EXPECT_EQ(take_events(),
            std::vector<std::string>{R"({"kind":"assistant_text","parentToolUseId":"tu-1","text":"new"})"});
  EXPECT_TRUE(driver_->tail_subagents_tick(task_, 7, state));
  EXPECT_TRUE(take_events().empty());
  // Its line feed arrives: read exactly once, with an invalid line after it passed over.
  append(dir / "agent-a.jsonl", "tial\"}]}}\nnot json\n");
  EXPECT_TRUE(driver_->tail_subagents_tick(task_, 7, state));
  EXPECT_TRUE(driver_->tail_subagents_tick(task_, 7, state));
  EXPECT_EQ(take_events(),
            std::vector<std::string>{R"({"kind":"assistant_text","parentToolUseId":"tu-1","text":"partial"})"});
  EXPECT_EQ(state.positions.at(dir / "agent-a.jsonl"), 8u);

  // A transcript found later for a second agent starts from its own end as well.
  std::ofstream(dir / "agent-b.meta.json") << R"({"toolUseId":"tu-2"})";
  edit([](ClaudeProcess& p) { p.subagent_tool_use_ids.insert("tu-2"); });
  EXPECT_TRUE(driver_->tail_subagents_tick(task_, 7, state));  // no transcript yet
  EXPECT_FALSE(state.transcripts.count("tu-2"));
  std::ofstream(dir / "agent-b.jsonl", std::ios::binary) << transcript_line("b0") + "\n";
  EXPECT_TRUE(driver_->tail_subagents_tick(task_, 7, state));
  append(dir / "agent-b.jsonl", transcript_line("b1") + "\n");
  EXPECT_TRUE(driver_->tail_subagents_tick(task_, 7, state));
  EXPECT_EQ(take_events(),
            std::vector<std::string>{R"({"kind":"assistant_text","parentToolUseId":"tu-2","text":"b1"})"});

  // The tail ends once its process is another launch or gone, reading nothing more.
  append(dir / "agent-a.jsonl", transcript_line("late") + "\n");
  EXPECT_FALSE(driver_->tail_subagents_tick(task_, 8, state));
  driver_->procs().with([&](auto& map) { map.erase(task_); });
  EXPECT_FALSE(driver_->tail_subagents_tick(task_, 7, state));
  EXPECT_TRUE(take_events().empty());
}

TEST_F(TickerTest, PollerEmitsChangedSnapshotsAndEndsWithTheRun) {
  register_record(3, "s1");
  edit([](ClaudeProcess& p) {
    p.bg_tasks["w1"] = BgTask{"tu-w", "local_workflow", "review", "running", std::nullopt, std::nullopt, std::nullopt,
                              BgTaskClass::kTask};
  });
  fs::path run_dir = root_ / "wf_1";
  fs::create_directories(run_dir);
  fs::path snapshot = run_dir / "snapshot.json";
  ClaudeDriver::PollState state;

  // No snapshot yet: nothing this tick, the run goes on.
  EXPECT_TRUE(driver_->poll_workflow_tick(task_, 3, "w1", "tu-w", snapshot, state));
  EXPECT_TRUE(take_events().empty());

  rewrite(snapshot,
          R"({"progress":[{"type":"workflow_phase","index":0,"title":"Scan"},
              {"type":"workflow_agent","index":0,"label":"a","phaseIndex":0,"phaseTitle":"Scan","state":"running","tokens":10,"toolCalls":1},
              {"type":"workflow_agent","index":1,"label":"b","phaseIndex":0,"phaseTitle":"Scan","state":"done","model":"m","agentId":"x","tokens":20,"toolCalls":2}]})",
          1);
  EXPECT_TRUE(driver_->poll_workflow_tick(task_, 3, "w1", "tu-w", snapshot, state));
  EXPECT_EQ(take_events(),
            std::vector<std::string>{
                R"({"agents":[{"index":0,"label":"a","phaseIndex":0,"phaseTitle":"Scan","state":"running"},)"
                R"({"agentId":"x","index":1,"label":"b","model":"m","phaseIndex":0,"phaseTitle":"Scan","state":"done"}],)"
                R"("kind":"workflow_task_progress","phases":[{"index":0,"title":"Scan"}],"task_id":"w1","tool_use_id":"tu-w",)"
                R"("usage":{"duration_ms":0,"tool_uses":3,"total_tokens":30}})"});

  // Unchanged: not read again. Changed but not JSON: nothing sent, the run goes on.
  EXPECT_TRUE(driver_->poll_workflow_tick(task_, 3, "w1", "tu-w", snapshot, state));
  rewrite(snapshot, "{\"progress\":[", 2);
  EXPECT_TRUE(driver_->poll_workflow_tick(task_, 3, "w1", "tu-w", snapshot, state));
  EXPECT_TRUE(take_events().empty());

  // The run ends: one last read of the changed snapshot, then the poller stops.
  edit([](ClaudeProcess& p) { p.bg_tasks.at("w1").status = "completed"; });
  rewrite(snapshot, R"({"progress":[{"type":"workflow_phase","index":1,"title":"Done"}]})", 3);
  EXPECT_FALSE(driver_->poll_workflow_tick(task_, 3, "w1", "tu-w", snapshot, state));
  auto last = take_events();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(Json::parse(last[0])["phases"], Json::parse(R"([{"index":1,"title":"Done"}])"));

  // A restarted process (another launch) ends a poller without reading.
  ClaudeDriver::PollState fresh;
  edit([](ClaudeProcess& p) { p.bg_tasks.at("w1").status = "running"; });
  EXPECT_FALSE(driver_->poll_workflow_tick(task_, 4, "w1", "tu-w", snapshot, fresh));
  EXPECT_FALSE(fresh.last_mtime);
  EXPECT_TRUE(take_events().empty());
}

// Both tickers started by a real launch: a background agent's transcript streams into the
// task as nested events, and a workflow launched by a tool call is named from its
// manifest, followed through its snapshot and closed by its notification.
class FakeClaudeTickerTest : public testing::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    make_driver(fake_claude_services());
  }
};

TEST_F(FakeClaudeTickerTest, AgentTranscriptAndWorkflowRunFollowedWhileTheProcessLives) {
  const std::string sid = "sess-tick";
  fs::path subagents = session::claude_session_subagents_dir(false, work_.string(), sid);
  fs::create_directories(subagents);
  std::ofstream(subagents / "agent-ag1.meta.json") << R"({"toolUseId":"tu-agent","name":"scout"})";
  std::ofstream(subagents / "agent-ag1.jsonl") << transcript_line("before") << "\n";
  fs::path run_dir = root_ / "runs" / "wf_1";
  fs::create_directories(run_dir);
  std::ofstream(run_dir / "manifest.json") << R"({"workflowName":"review"})";
  std::ofstream(root_ / "w1.output") << R"({"runId":"wf_1","result":"all good"})";

  Json payload{{"status", "async_launched"}, {"runId", "wf_1"}, {"transcriptDir", run_dir.string()},
               {"taskId", "w1"},            {"summary", "Review the diff"}};
  auto write = [](Json line) { return Json{{"write", std::move(line)}}; };
  Json runs = Json::array({Json::array({
      Json{{"read", "user"}, {"echo", true}},
      write({{"type", "system"}, {"subtype", "init"}, {"session_id", sid}}),
      write({{"type", "assistant"},
             {"message",
              {{"content", Json::array({{{"type", "tool_use"}, {"id", "tu-agent"}, {"name", "Agent"},
                                         {"input", {{"prompt", "look"}, {"run_in_background", true}}}}})}}}}),
      write({{"type", "system"}, {"subtype", "task_started"}, {"task_id", "ag1"}, {"tool_use_id", "tu-agent"},
             {"task_type", "local_agent"}, {"description", "look around"}}),
      write({{"type", "user"},
             {"message", {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "tu-wf"}, {"content", "launched"}}})}}},
             {"toolUseResult", {{"payload", payload.dump()}}}}),
      write({{"type", "result"}, {"is_error", false}}),
      Json{{"read", "any"}},
      write({{"type", "system"}, {"subtype", "task_notification"}, {"task_id", "w1"}, {"tool_use_id", "tu-wf"},
             {"status", "completed"}, {"summary", "done"}, {"output_file", (root_ / "w1.output").string()}}),
      Json{{"hang", true}},
  })});
  std::ofstream(root_ / "scenario.json") << Json{{"runs", runs}}.dump();

  SendTurn t;
  t.task_id = task_;
  t.parts = {session::seg::Text{"go"}};
  t.launch.provider.model = "opus";
  t.session_id = sid;
  t.cwd = work_.string();
  run(driver_->claude_send_turn(t));
  ASSERT_TRUE(sink_.wait_kind(task_, "result"));
  ASSERT_TRUE(sink_.wait_kind(task_, "workflow_task_started"));
  auto started = task_events("workflow_task_started");
  EXPECT_EQ(started[0]["workflow_name"], "review");
  EXPECT_EQ(started[0]["summary"], "Review the diff");

  // The agent's transcript: lines written after the tail found it arrive nested under the
  // agent's tool call, in order and once each. Which line is the first one the tail sees
  // depends on when it finds the file, so lines go on being added until one shows.
  int written = 0;
  auto nested_in = [&](const std::vector<testing::Recorded>& evs) {
    std::vector<std::string> texts;
    for (auto& e : evs) {
      if (e.name == "event/" + std::to_string(task_) && e.payload["kind"] == "assistant_text" &&
          e.payload.value("parentToolUseId", "") == "tu-agent") {
        texts.push_back(e.payload["text"]);
      }
    }
    return texts;
  };
  auto nested = [&] { return nested_in(sink_.snapshot()); };
  for (; written < 100 && nested().empty(); ++written) {
    append(subagents / "agent-ag1.jsonl", transcript_line("line " + std::to_string(written)) + "\n");
    sink_.wait_for([&](const std::vector<testing::Recorded>& evs) { return !nested_in(evs).empty(); },
                   std::chrono::seconds(1));
  }
  ASSERT_FALSE(nested().empty()) << "the tail never showed a line";
  append(subagents / "agent-ag1.jsonl", transcript_line("last") + "\n");
  ASSERT_TRUE(sink_.wait_for([&](const std::vector<testing::Recorded>& evs) {
    auto texts = nested_in(evs);
    return !texts.empty() && texts.back() == "last";
  }));
  auto texts = nested();
  int first = std::stoi(texts[0].substr(5));
  ASSERT_EQ(texts.size(), static_cast<size_t>(written - first + 1));
  EXPECT_EQ(texts.back(), "last");
  for (int i = first; i < written; ++i) EXPECT_EQ(texts[i - first], "line " + std::to_string(i));
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "before"), 0);

  // The workflow's snapshot becomes progress while the run is running.
  rewrite(run_dir / "snapshot.json", R"({"progress":[{"type":"workflow_phase","index":0,"title":"Read"}]})", 1);
  ASSERT_TRUE(sink_.wait_kind(task_, "workflow_task_progress"));
  EXPECT_EQ(task_events("workflow_task_progress")[0]["tool_use_id"], "tu-wf");

  // Its notification: the run completes with the output's text, and the poller stops.
  run(driver_->claude_write_line(task_, Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "next"}}}}));
  ASSERT_TRUE(sink_.wait_kind(task_, "workflow_task_notification"));
  auto note = task_events("workflow_task_notification")[0];
  EXPECT_EQ(note["result"], R"({"runId":"wf_1","result":"all good"})");  // Claude Code: the output as it is
  std::vector<Json> changes;
  for (auto& e : sink_.snapshot()) {
    if (e.name == "bgtask/changed") changes.push_back(e.payload);
  }
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0]["bgTaskId"], "ag1");
  EXPECT_EQ(changes[0]["name"], "scout");
  EXPECT_EQ(changes[0]["status"], "running");
  EXPECT_EQ(changes[1]["bgTaskId"], "w1");
  EXPECT_EQ(changes[1]["description"], "review");
  EXPECT_EQ(changes[2]["bgTaskId"], "w1");
  EXPECT_EQ(changes[2]["status"], "completed");
  EXPECT_EQ(changes[2]["summary"], "done");

  // Stopping the process reports the agent that is still running as failed.
  sink_.clear();
  run(driver_->stop_claude_process(task_));
  changes.clear();
  for (auto& e : sink_.snapshot()) {
    if (e.name == "bgtask/changed") changes.push_back(e.payload);
  }
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["bgTaskId"], "ag1");
  EXPECT_EQ(changes[0]["status"], "failed");
}

}  // namespace
}  // namespace tw::claude
