// Schedules through the running program, as the window drives them over the WebSocket:
// a created schedule is announced, fires at a tick of the loop (its period shortened for
// the test) and its message reaches the fake `claude` by the send path; a restart moves
// missed firings on without sending them.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/agent_task.h"
#include "support/testkit.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json text_part(const std::string& text) { return {{"kind", "text"}, {"text", text}}; }

class Schedules : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(const std::string& period_ms) {
    fs::create_directories(log_);
    const Json scenario = {{"runs",
                            Json::array({Json::array({
                                Json{{"read", "user"}, {"echo", true}},
                                Json{{"write", {{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-sched"}}}},
                                Json{{"write",
                                      {{"type", "assistant"},
                                       {"message", {{"role", "assistant"}, {"content", Json::array({text_part("done")})}}}}}},
                                Json{{"write", {{"type", "result"}, {"subtype", "success"}, {"is_error", false}}}},
                            })})}};
    std::ofstream(scenario_) << scenario.dump();
    return {{"FAKE_CLAUDE_SCENARIO", scenario_.string()},
            {"FAKE_CLAUDE_LOG", log_.string()},
            {"TARNWHEEL_SCHEDULER_PERIOD_MS", period_ms}};
  }
  Json create(AgentTask& task, const Json& spec, const std::string& text) {
    return task.ok("create_schedule", {{"taskId", task.id()},
                                       {"spec", spec},
                                       {"label", "l"},
                                       {"parts", Json::array({text_part(text)})},
                                       {"displaySegments", Json::array({text_part(text)})}});
  }
  std::vector<std::string> user_lines() {
    std::vector<std::string> out;
    for (const auto& l : testkit::read_jsonl(log_ / "stdin.jsonl")) out.push_back(l["line"]);
    return out;
  }

  testkit::TempDir dir_{"tw-schedules"};
  fs::path log_ = dir_.path() / "fake-log";
  fs::path scenario_ = dir_.path() / "scenario.json";
  fs::path cli_ = fs::path(TW_SOURCE_DIR) / "tests/fakes/claude/claude";
};

TEST_F(Schedules, ADueScheduleFiresAndItsMessageReachesTheAgent) {
  AgentTask task(dir_.path(), dir_.path() / "work", cli_, env("200"));
  const Json row = create(task, {{"kind", "after_duration"}, {"seconds", 0}}, "夜间检查");
  EXPECT_EQ(row["nextFireAt"], row["createdAt"]);
  task.wait_event([&](const Json& e) { return e["event"] == "schedule/changed" && e["payload"]["taskId"] == task.id(); },
                  "schedule/changed", 10s);
  Json fired = task.wait_event([](const Json& e) { return e["event"] == "schedule/fired"; }, "schedule/fired", 20s);
  EXPECT_EQ(fired["payload"], (Json{{"taskId", task.id()}, {"displaySegments", Json::array({text_part("夜间检查")})}}));
  task.wait_status("success", 30s);
  auto lines = user_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("夜间检查"), std::string::npos) << lines[0];
  // The one-shot is gone once it fired; it fired once.
  EXPECT_EQ(task.ok("list_task_schedules", {{"taskId", task.id()}}), Json::array());
  size_t fired_count = 0;
  for (const auto& e : task.seen) fired_count += e["event"] == "schedule/fired";
  EXPECT_EQ(fired_count, 1u);
}

TEST_F(Schedules, ARestartSkipsMissedFirings) {
  int64_t task_id = 0;
  {
    // One tick at the start, the next an hour away: nothing fires in this run.
    AgentTask task(dir_.path(), dir_.path() / "work", cli_, env("3600000"));
    task_id = task.id();
    create(task, {{"kind", "after_duration"}, {"seconds", 1}}, "once");
    create(task, {{"kind", "every_interval"}, {"seconds", 1}}, "again");
  }
  std::this_thread::sleep_for(1500ms);
  const int64_t restart = now_ms();
  AgentTask again(dir_.path(), dir_.path() / "work", cli_, env("3600000"));
  Json all = again.ok("list_all_schedules", Json::object());
  ASSERT_EQ(all.size(), 1u) << all.dump();
  EXPECT_EQ(all[0]["taskId"], task_id);
  EXPECT_EQ(all[0]["spec"]["kind"], "every_interval");
  EXPECT_GT(all[0]["nextFireAt"].get<int64_t>(), restart);
  EXPECT_EQ(all[0]["lastFiredAt"], nullptr);
  // A firing at the start tick would have set lastFiredAt and started the CLI by now.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(again.ok("list_all_schedules", Json::object())[0]["lastFiredAt"], nullptr);
  EXPECT_FALSE(fs::exists(log_ / "starts.jsonl"));
}

}  // namespace
}  // namespace tw::testing
