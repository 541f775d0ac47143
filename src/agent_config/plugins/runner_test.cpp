// The plugin CLI runner against real child processes, and the argument tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "agent_config/plugins/plugins.h"
#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::plugins {
namespace {

namespace fs = std::filesystem;

// An executable shell script named `name` in `dir`.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  testkit::write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string error_of(const PluginRun& run) {
  try {
    run_plugin_cli(run);
  } catch (const AppError& e) {
    return std::string(e.what());
  }
  return "(no error)";
}

TEST(PluginRunner, OutputAndFailureTexts) {
  testkit::TempDir dir("tw-plugin-runner");
  struct Case {
    std::string name, body;
    std::vector<std::string> args;
    std::string out;    // on success
    std::string error;  // else
  } cases[] = {
      {"claude", "printf 'a\\n\\n'\n", {"plugin", "list"}, "a\n\n", ""},
      {"claude", "exit 0\n", {"x"}, "", ""},
      // Whatever stderr says on success is not looked at.
      {"claude", "echo warn >&2; echo ok\n", {"x"}, "ok\n", ""},
      {"claude", "exit 1\n", {"plugin", "install", "a b"}, "", "internal: claude plugin install a b failed: "},
      {"qodercli", "printf '\\n\\n  first\\nsecond  \\n\\n' >&2; echo out; exit 3\n", {"plugin", "uninstall", "x"}, "",
       "internal: qodercli plugin uninstall x failed: first\nsecond"},
      {"hermes.sh", "printf 'bad \\377\\376 bytes'\n", {"plugins"}, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes", ""},
      {"hermes.sh", "printf 'x\\377' >&2; exit 2\n", {"plugins"}, "", "internal: hermes plugins failed: x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    PluginRun run;
    run.program = script(dir.path(), c.name, c.body);
    run.args = c.args;
    if (c.error.empty()) {
      EXPECT_EQ(run_plugin_cli(run), c.out);
    } else {
      EXPECT_EQ(error_of(run), c.error);
    }
  }
}

TEST(PluginRunner, StdinIsEmptyAndFolderIsUsed) {
  testkit::TempDir dir("tw-plugin-runner");
  fs::create_directories(dir / "ws");
  PluginRun run;
  // A CLI waiting for a confirmation reads end of file at once.
  run.program = script(dir.path(), "claude", "read answer; echo \"[$answer]\"; pwd\n");
  run.cwd = dir / "ws";
  EXPECT_EQ(run_plugin_cli(run), "[]\n" + fs::canonical(dir / "ws").string() + "\n");
}

TEST(PluginRunner, StartFailureNamesTheProgram) {
  PluginRun run;
  run.program = "/nonexistent/claude";
  std::string e = error_of(run);
  EXPECT_TRUE(e.starts_with("io error: spawn /nonexistent/claude: ")) << e;
}

TEST(PluginRunner, TimeOutEndsTheWholeGroup) {
  testkit::TempDir dir("tw-plugin-runner");
  fs::path pidfile = dir / "child.pid";
  PluginRun run;
  // The CLI leaves a grandchild that holds its output files open.
  run.program = script(dir.path(), "codex", "sleep 300 & echo $! > '" + pidfile.string() + "'; wait\n");
  run.args = {"plugin", "list"};
  run.timeout = std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(run), "internal: codex plugin list 超过 1 秒未完成，已结束");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  pid_t child = std::stoi(testkit::read_file(pidfile));
  EXPECT_TRUE(testkit::gone_within(child));
}

TEST(PluginRunner, LeavesNoFileBehind) {
  testkit::TempDir dir("tw-plugin-runner");
  fs::create_directories(dir / "tmp");
  testkit::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
  PluginRun run;
  run.program = script(dir.path(), "claude", "echo out; echo err >&2; exit 1\n");
  EXPECT_EQ(error_of(run), "internal: claude  failed: err");
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST(PluginRunner, StemOfTheProgram) {
  EXPECT_EQ(plugin_cli_stem("/usr/bin/claude"), "claude");
  EXPECT_EQ(plugin_cli_stem("C/claude.exe"), "claude");
  EXPECT_EQ(plugin_cli_stem("/opt/x/"), "cli");
  EXPECT_EQ(plugin_cli_stem("/opt/\xff\xfe"), "cli");
}

}  // namespace
}  // namespace tw::plugins
