#include <gtest/gtest.h>

#include <fstream>

#include "drivers/claude/claude.h"
#include "drivers/claude/test_fixture.h"

namespace tw::claude {
namespace {

TEST(ClaudeBgTasks, OutputPath) {
  EXPECT_EQ(parse_bg_output_path("ok. Output is being written to: /tmp/a b/x.output and more .output"),
            "/tmp/a b/x.output");
  EXPECT_EQ(parse_bg_output_path("Output is being written to: /tmp/x.log"), std::nullopt);
  EXPECT_EQ(parse_bg_output_path("no marker /tmp/x.output"), std::nullopt);
}

TEST(ClaudeBgTasks, RegistrationAndOutputPaths) {
  ClaudeProcess p;
  // A path that comes before its task waits for it.
  EXPECT_EQ(attach_bg_output_path(p, "t1", "/o/1.output"), std::nullopt);
  register_bg_task(p, "b1", "t1", "local_bash", "npm run dev", BgTaskClass::kService, std::nullopt, std::nullopt);
  EXPECT_EQ(p.bg_tasks.at("b1").output_file, "/o/1.output");
  EXPECT_TRUE(p.pending_output_paths.empty());
  EXPECT_TRUE(p.subagent_tool_use_ids.count("t1"));
  // A second registration of the same id keeps the first record.
  register_bg_task(p, "b1", "t9", "local_bash", "other", BgTaskClass::kTask, std::nullopt, std::nullopt);
  EXPECT_EQ(p.bg_tasks.at("b1").description, "npm run dev");
  // A path after registration is attached at once to a task without one.
  register_bg_task(p, "b2", "t2", "local_bash", "make", BgTaskClass::kTask, std::nullopt, std::nullopt);
  EXPECT_EQ(attach_bg_output_path(p, "t2", "/o/2.output"), "b2");
  EXPECT_EQ(p.bg_tasks.at("b2").output_file, "/o/2.output");
  p.bg_tasks.at("b2").status = "completed";
  auto running = running_bg_tasks(p);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].first, "b1");

  // Written in the event's own key order, as the window receives it.
  EXPECT_EQ(state::bg_task_event_json(bg_task_event(7, "b1", p.bg_tasks.at("b1"), std::nullopt)).dump(),
            R"({"taskId":7,"bgTaskId":"b1","toolUseId":"t1","kind":"local_bash","class":"service",)"
            R"("description":"npm run dev","status":"running","port":null,"summary":null,"outputFile":"/o/1.output","name":null})");
}

TEST(ClaudeBgTasks, AgentsFromMetaFiles) {
  auto dir = fs::temp_directory_path() / ("tw-bg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "agent-a1.meta.json") << R"({"toolUseId":"tu-1","name":"scout"})";
  ClaudeProcess p;
  auto rec = register_agent_from_meta(p, dir, "a1", "running", "look around");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->tool_use_id, "tu-1");
  EXPECT_EQ(rec->name, "scout");
  EXPECT_EQ(rec->kind, "local_agent");
  EXPECT_TRUE(p.subagent_tool_use_ids.count("tu-1"));
  // A meta file without a name clears the name; a missing description keeps the old one.
  p.bg_tasks.at("a1").status = "completed";
  std::ofstream(dir / "agent-a1.meta.json", std::ios::trunc) << R"({"toolUseId":"tu-1"})";
  rec = register_agent_from_meta(p, dir, "a1", "running", std::nullopt);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, std::nullopt);
  EXPECT_EQ(rec->status, "running");
  EXPECT_EQ(rec->description, "look around");
  // Unreadable or unusable meta files change nothing; an id that is not a file name is refused.
  std::ofstream(dir / "agent-bad.meta.json") << R"({"toolUseId":5})";
  EXPECT_FALSE(register_agent_from_meta(p, dir, "bad", "running", std::nullopt));
  EXPECT_FALSE(register_agent_from_meta(p, dir, "missing", "running", std::nullopt));
  EXPECT_FALSE(register_agent_from_meta(p, dir, "../a1", "running", std::nullopt));
  // register_bg_task prefers the meta file and falls back to a plain record.
  register_bg_task(p, "missing", "tu-2", "local_agent", "d", BgTaskClass::kTask, std::nullopt, dir);
  EXPECT_EQ(p.bg_tasks.at("missing").tool_use_id, "tu-2");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tw::claude
