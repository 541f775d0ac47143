// What an agent's tools start stays within TarnWheel's reach, whatever session or group
// they make: a tool that left in a session of its own, with no parent left, dies when the
// CLI dies mid-tool and when TarnWheel itself is killed. Once with the fake `claude` of
// tests/fakes, once with the real CLI of tests/peers against a loopback model.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "support/agent_task.h"
#include "support/testkit.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

enum class Kill { kStop, kCli, kTarnWheel };

struct Case {
  const char* name;
  Kill kill;
};
const Case kCases[] = {{"the task is stopped mid-tool", Kill::kStop},
                       {"the CLI is killed mid-tool", Kill::kCli},
                       {"TarnWheel is killed mid-tool", Kill::kTarnWheel}};

// Stops the task, kills the CLI or kills the program, then expects every process that
// was below the program, and the detached tool, to be gone within 3 s.
void kill_and_expect_all_gone(AgentTask& task, pid_t cli, pid_t tool, Kill kill) {
  std::set<pid_t> below = descendants(task.program().pid());
  below.insert(tool);
  ASSERT_TRUE(below.count(cli));
  if (kill == Kill::kStop) {
    EXPECT_TRUE(task.ok("stop_task", {{"taskId", task.id()}}).is_null());
  } else {
    ::kill(kill == Kill::kCli ? cli : task.program().pid(), SIGKILL);
  }
  for (pid_t p : below) {
    EXPECT_TRUE(testkit::gone_within(p, 3s)) << "process " << p << " outlived the kill";
  }
  if (kill != Kill::kTarnWheel) {
    // The program lives on, ends the turn (in error when the CLI died), and leaves no
    // zombie of the tool.
    task.wait_status(kill == Kill::kStop ? "idle" : "error", 20s);
    EXPECT_TRUE(testkit::eventually([&] { return !fs::exists("/proc/" + std::to_string(tool)); }, 5s))
        << "the adopted tool was not reaped";
  }
  for (pid_t p : below) {
    if (testkit::process_alive(p)) ::kill(p, SIGKILL);
  }
}

TEST(Containment, FakeCliToolInASessionOfItsOwnEndsWithItsAgent) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("tw-contain");
    const fs::path log = dir.path() / "fake-log";
    fs::create_directories(log);
    auto write = [](Json line) { return Json{{"write", std::move(line)}}; };
    Json run = Json::array({Json{{"read", "user"}, {"echo", true}},
                            write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-contain"}}),
                            Json{{"detached", true}},
                            write({{"type", "assistant"},
                                   {"message", {{"content", Json::array({{{"type", "text"}, {"text", "working"}}})}}},
                                   {"parent_tool_use_id", nullptr}}),
                            Json{{"hang", true}}});
    std::ofstream(dir.path() / "scenario.json") << Json{{"runs", {run}}}.dump();
    AgentTask task(dir.path(), dir.path() / "work", fs::path(TW_SOURCE_DIR) / "tests/fakes/claude/claude",
                   {{"FAKE_CLAUDE_SCENARIO", (dir.path() / "scenario.json").string()},
                    {"FAKE_CLAUDE_LOG", log.string()}});
    task.send("go");
    task.wait_event(
        [&](const Json& e) {
          return e["event"] == "event/" + std::to_string(task.id()) && e["payload"].dump().find("working") != std::string::npos;
        },
        "working");
    auto tool = wait_pid_file(log / "detached.txt", 10s);
    ASSERT_TRUE(tool);
    const pid_t cli = testkit::read_jsonl(log / "starts.jsonl").at(0)["pid"];
    // The tool left the CLI's group and lost its parent.
    EXPECT_NE(::getpgid(*tool), cli);
    EXPECT_NE(parent_of(*tool), cli);
    kill_and_expect_all_gone(task, cli, *tool, c.kill);
  }
}

// A tool that clears its environment and leaves its session carries no marker: only the
// program, as the subreaper that adopted it, knows it. It must not outlive the program
// (ended by SIGTERM or SIGKILL) nor the deletion of its task.
TEST(Containment, AToolWithAClearedEnvironmentEndsWithTheProgramAndItsTask) {
  enum class End { kDelete, kTerm, kKill };
  const std::pair<const char*, End> cases[] = {
      {"delete_task", End::kDelete}, {"SIGTERM to TarnWheel", End::kTerm}, {"SIGKILL to TarnWheel", End::kKill}};
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    testkit::TempDir dir("tw-contain-env");
    const fs::path log = dir.path() / "fake-log";
    fs::create_directories(log);
    auto write = [](Json line) { return Json{{"write", std::move(line)}}; };
    Json run = Json::array({Json{{"read", "user"}, {"echo", true}},
                            write({{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-env"}}),
                            Json{{"detached", true}, {"clean_env", true}},
                            write({{"type", "assistant"},
                                   {"message", {{"content", Json::array({{{"type", "text"}, {"text", "working"}}})}}},
                                   {"parent_tool_use_id", nullptr}}),
                            Json{{"hang", true}}});
    std::ofstream(dir.path() / "scenario.json") << Json{{"runs", {run}}}.dump();
    AgentTask task(dir.path(), dir.path() / "work", fs::path(TW_SOURCE_DIR) / "tests/fakes/claude/claude",
                   {{"FAKE_CLAUDE_SCENARIO", (dir.path() / "scenario.json").string()}, {"FAKE_CLAUDE_LOG", log.string()}});
    task.send("go");
    task.wait_event(
        [&](const Json& e) {
          return e["event"] == "event/" + std::to_string(task.id()) && e["payload"].dump().find("working") != std::string::npos;
        },
        "working");
    auto tool = wait_pid_file(log / "detached.txt", 10s);
    ASSERT_TRUE(tool);
    // Adopted by the program, with nothing of the launch in its environment.
    ASSERT_TRUE(testkit::eventually([&] { return parent_of(*tool) == task.program().pid(); }, 5s));
    EXPECT_EQ(testkit::read_file("/proc/" + std::to_string(*tool) + "/environ").find("TARNWHEEL_LAUNCH"),
              std::string::npos);
    std::this_thread::sleep_for(1500ms);  // the reaper has seen it
    if (end == End::kDelete) {
      EXPECT_TRUE(task.ok("delete_task", {{"taskId", task.id()}}).is_null());
      EXPECT_TRUE(testkit::gone_within(*tool, 5s)) << "the tool outlived its task";
      EXPECT_TRUE(testkit::process_alive(task.program().pid()));
    } else {
      ::kill(task.program().pid(), end == End::kTerm ? SIGTERM : SIGKILL);
      EXPECT_TRUE(testkit::gone_within(*tool, 10s)) << "the tool outlived the program";
    }
    if (testkit::process_alive(*tool)) ::kill(*tool, SIGKILL);
  }
}

TEST(Containment, RealCliBashToolInASessionOfItsOwnEndsWithItsAgent) {
  const fs::path cli = real_claude_cli();
  if (cli.empty()) GTEST_SKIP() << "tests/peers/node_modules is missing (run scripts/setup)";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("tw-contain-real");
    FakeModel model(dir.path() / "api.log");
    const fs::path work = dir.path() / "work";
    AgentTask task(dir.path(), work, cli, real_claude_env(model, dir.path() / "tmp"), "bypassPermissions");
    task.send("please RUN_DETACHED now");
    auto tool = wait_pid_file(work / "tw-detached.pid", 90s);
    ASSERT_TRUE(tool) << model.log() << task.program().stderr_text();
    // The CLI is the program's child that runs node.
    pid_t agent = 0;
    for (pid_t p : descendants(task.program().pid())) {
      if (parent_of(p) == task.program().pid() &&
          testkit::read_file("/proc/" + std::to_string(p) + "/cmdline").find("claude") != std::string::npos) {
        agent = p;
      }
    }
    ASSERT_GT(agent, 0);
    EXPECT_FALSE(descendants(agent).count(*tool)) << "the tool should have lost its parent link";
    kill_and_expect_all_gone(task, agent, *tool, c.kill);
  }
}

}  // namespace
}  // namespace tw::testing
