// The command line a Qoder task starts with, run by the real qodercli (tests/peers, pinned in
// its package.json). Offline and without a login it still parses every argument, reports the
// model and permission mode it took in its init line and the MCP servers it read, then ends
// with "Not logged in" before any model call. Skipped without tests/peers' node_modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "drivers/claude/claude.h"
#include "platform/process.h"
#include "support/fake_model.h"
#include "support/testkit.h"

namespace tw::claude {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

struct QoderRun {
  std::optional<Json> init;
  std::string result_text;
  std::string err;
  int code = -1;
};

QoderRun run_qoder(const fs::path& home, const fs::path& cwd, const std::vector<std::string>& args) {
  platform::SpawnOptions s;
  s.program = (testkit::peers_dir() / "node_modules" / ".bin" / "qodercli").string();
  s.args = args;
  s.cwd = cwd;
  s.in = platform::Stdio::kPipe;
  s.out = platform::Stdio::kPipe;
  s.err = platform::Stdio::kPipe;
  s.env = platform::Environment::current();
  s.env.set("HOME", home.string());
  s.env.set("HTTPS_PROXY", "http://127.0.0.1:9");
  s.env.set("HTTP_PROXY", "http://127.0.0.1:9");
  s.env.set("NO_PROXY", "127.0.0.1,localhost");
  const std::string line = R"({"type":"user","message":{"role":"user","content":"hello"}})" "\n";
  auto r = platform::run_to_completion(s, 90s, line);
  QoderRun out;
  out.err = r.err;
  out.code = r.status.code.value_or(-1);
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    Json j = Json::parse(l, nullptr, false);
    if (!j.is_object()) continue;
    if (j.value("type", "") == "system" && j.value("subtype", "") == "init") out.init = j;
    if (j.value("type", "") == "result") out.result_text = j.value("result", "");
  }
  return out;
}

bool have_qoder() { return fs::exists(testkit::peers_dir() / "node_modules" / ".bin" / "qodercli"); }
constexpr const char* kNoQoder = "tests/peers/node_modules is missing (run scripts/setup)";

// A home and a working folder with the MCP servers of every Qoder scope, as our editors
// write them; each run has its own, so that the runs may go side by side.
struct QoderFolders {
  testkit::TempDir dir{"tw-qoder-real"};
  fs::path home = dir / "home";
  fs::path work = dir / "work";
  QoderFolders() {
    fs::create_directories(home);
    testkit::write_file(home / ".qoder" / "settings.json", R"({"mcpServers":{"q-user":{"command":"/bin/true","args":[]}}})");
    testkit::write_file(work / ".mcp.json", R"({"mcpServers":{"q-workspace":{"command":"/bin/true","args":[]}}})");
    testkit::write_file(work / ".qoder" / "settings.local.json", R"({"mcpServers":{"q-local":{"command":"/bin/true","args":[]}}})");
  }
};

struct ModeCase {
  PermissionMode mode;
  std::optional<std::string> effort;
  std::optional<uint64_t> window;
};
std::string case_name(const ModeCase& c) {
  std::string name = std::string(store::to_wire(c.mode)) + "_" + c.effort.value_or("none") + "_" +
                     (c.window ? std::to_string(*c.window) : std::string("none"));
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

void PrintTo(const ModeCase& c, std::ostream* os) { *os << case_name(c); }

// One case a launch: each start of qodercli takes seconds, and ctest runs the cases side by side.
class QoderRealCliModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(QoderRealCliModes, AcceptsTheArgvOfEveryModeEffortAndContextWindow) {
  if (!have_qoder()) GTEST_SKIP() << kNoQoder;
  const ModeCase& c = GetParam();
  QoderFolders f;
  const std::string mode(store::to_wire(c.mode));
  QoderRun r = run_qoder(f.home, f.work, build_claude_args(true, "auto", c.mode, c.effort, c.window, std::nullopt));
  ASSERT_TRUE(r.init.has_value()) << "refused before its init line: " << r.err.substr(0, 2000);
  EXPECT_EQ((*r.init)["permissionMode"], mode);
  EXPECT_EQ((*r.init)["model"], "auto");
  EXPECT_NE(r.result_text.find("Not logged in"), std::string::npos) << r.result_text;
  EXPECT_EQ(r.code, 1);
  std::vector<std::string> servers;
  for (const auto& m : (*r.init)["mcp_servers"]) servers.push_back(m.value("name", ""));
  std::sort(servers.begin(), servers.end());
  EXPECT_EQ(servers, (std::vector<std::string>{"q-local", "q-user", "q-workspace"}));
}

INSTANTIATE_TEST_SUITE_P(EveryMode, QoderRealCliModes,
                         ::testing::Values(ModeCase{PermissionMode::kDefault, std::nullopt, std::nullopt},
                                           ModeCase{PermissionMode::kPlan, "low", 200000},
                                           ModeCase{PermissionMode::kAcceptEdits, "medium", 1048576},
                                           ModeCase{PermissionMode::kAuto, "high", 131072},
                                           ModeCase{PermissionMode::kDontAsk, "xhigh", std::nullopt},
                                           ModeCase{PermissionMode::kBypassPermissions, "max", 1000000}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return case_name(info.param); });

// The check is real: a value it does not know is refused before the init line.
TEST(QoderRealCli, RefusesAnEffortItDoesNotKnow) {
  if (!have_qoder()) GTEST_SKIP() << kNoQoder;
  QoderFolders f;
  QoderRun bad = run_qoder(f.home, f.work, build_claude_args(true, "auto", PermissionMode::kDefault, "bogus", std::nullopt, std::nullopt));
  EXPECT_FALSE(bad.init.has_value());
  EXPECT_NE(bad.err.find("Invalid reasoning effort: bogus"), std::string::npos) << bad.err.substr(0, 2000);
}

}  // namespace
}  // namespace tw::claude
