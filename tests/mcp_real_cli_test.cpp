// What the pinned agent CLIs themselves read from the MCP files our commands wrote: Claude
// Code's `claude mcp get` (the scope and the per-project switch), `codex mcp list --json`
// and `opencode mcp list` on the managed configuration. Skipped without tests/peers'
// node_modules (scripts/setup installs them).
#include <gtest/gtest.h>

#include <regex>

#include "platform/platform.h"
#include "support/fake_model.h"
#include "support/real_cli.h"
#include "support/testkit.h"
#include "support/workspace_program.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class McpRealCliTest : public WorkspaceProgramTest {
 protected:
  void SetUp() override {
    if (real_cli("claude").empty()) GTEST_SKIP() << kPeersMissing;
    bin_ = real_cli("claude").parent_path();
    start({{"CODEX_HOME", codex_home().string()}});
  }
  fs::path codex_home() const { return root_.path() / "codex-home"; }
  void create(const std::string& cli, const std::string& scope, const std::string& name, const Json& config) {
    ok("create_mcp_server", {{"workspaceId", ws_id_}, {"scope", scope}, {"name", name}, {"config", config}, {"cli", cli}});
  }
  void set_enabled(const std::string& cli, const std::string& scope, const std::string& name, bool on) {
    ok("set_mcp_server_enabled", {{"workspaceId", ws_id_}, {"scope", scope}, {"name", name}, {"enabled", on}, {"cli", cli}});
  }
  // The CLI's standard output, run in the workspace with the test's home folders.
  std::string run(const std::string& cli, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    platform::SpawnOptions o = real_cli_run(bin_ / cli, root_.path(), std::move(args), project_);
    o.env.set("CODEX_HOME", codex_home().string());
    o.env.set("ANTHROPIC_API_KEY", "test-key");
    o.env.set("OPENCODE_DISABLE_MODELS_FETCH", "1");
    o.env.set("NO_COLOR", "1");
    for (const auto& [k, v] : env) o.env.set(k, v);
    auto r = platform::run_to_completion(o, 90s);
    EXPECT_FALSE(r.timed_out) << cli;
    // Colours and the box drawing of the terminal output are not part of what is compared.
    return std::regex_replace(r.out, std::regex("\x1b\\[[0-9;]*m"), "");
  }
  Json list(const std::string& cli) { return ok("list_mcp_servers", {{"workspaceId", ws_id_}, {"cli", cli}}); }

  fs::path bin_;
};

// A server that answers nothing and fails at once: `claude mcp get` tries to connect.
const Json kRefused = {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}};

TEST_F(McpRealCliTest, ClaudeSeesOurScopesAndTheProjectSwitch) {
  create("claude", "user", "u1", kRefused);
  create("claude", "workspace", "w1", kRefused);
  set_enabled("claude", "user", "u1", false);
  std::string u1 = run("claude", {"mcp", "get", "u1"});
  EXPECT_NE(u1.find("Scope: User config"), std::string::npos) << u1;
  EXPECT_NE(u1.find("Disabled for this project"), std::string::npos) << u1;
  std::string w1 = run("claude", {"mcp", "get", "w1"});
  EXPECT_NE(w1.find("Scope: Local config"), std::string::npos) << w1;
  EXPECT_EQ(w1.find("Disabled for this project"), std::string::npos) << w1;
  set_enabled("claude", "user", "u1", true);
  set_enabled("claude", "workspace", "w1", false);
  EXPECT_EQ(run("claude", {"mcp", "get", "u1"}).find("Disabled for this project"), std::string::npos);
  EXPECT_NE(run("claude", {"mcp", "get", "w1"}).find("Disabled for this project"), std::string::npos);
}

TEST_F(McpRealCliTest, CodexAndOpenCodeListWhatWeList) {
  create("codex", "user", "zz", {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}});
  create("codex", "user", "aa", {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", "pkg"}}, {"env", {{"K", "v"}}}});
  set_enabled("codex", "user", "zz", false);
  Json theirs = Json::parse(run("codex", {"mcp", "list", "--json"}));
  std::map<std::string, Json> by_name;
  for (const auto& s : theirs) by_name[s["name"]] = s;
  Json ours = list("codex");
  ASSERT_EQ(ours.size(), by_name.size()) << theirs.dump();
  for (const auto& e : ours) {
    SCOPED_TRACE(e["name"].get<std::string>());
    const Json& t = by_name.at(e["name"]);
    EXPECT_EQ(t["enabled"], e["enabled"]);
    if (e["transport"] == "stdio") {
      EXPECT_EQ(t["transport"]["type"], "stdio");
      EXPECT_EQ(t["transport"]["command"], e["config"]["command"]);
      EXPECT_EQ(t["transport"]["args"], e["config"]["args"]);
      EXPECT_EQ(t["transport"]["env"], e["config"]["env"]);
    } else {
      EXPECT_EQ(t["transport"]["type"], "streamable_http");
      EXPECT_EQ(t["transport"]["url"], e["config"]["url"]);
    }
  }

  create("opencode", "user", "loc", {{"type", "stdio"}, {"command", "python3"}, {"args", {"-c", "import sys"}}});
  create("opencode", "user", "rem", kRefused);
  set_enabled("opencode", "user", "loc", false);
  const fs::path managed = root_.path() / "data" / "com.tarnwheel.desktop" / "opencode" / "config" / "opencode" / "opencode.json";
  std::string out = run("opencode", {"mcp", "list"}, {{"OPENCODE_CONFIG", managed.string()}});
  for (const auto& e : list("opencode")) {
    SCOPED_TRACE(e["name"].get<std::string>());
    const std::string name = e["name"];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("[^\\n]*\\b" + name + "\\b([^\\n]*)\\n[^\\n]*\\n?([^\\n]*)"))) << out;
    const std::string line = m[0];
    EXPECT_EQ(line.find("disabled") != std::string::npos, !e["enabled"].get<bool>()) << line;
    EXPECT_NE(line.find(e["summary"].get<std::string>()), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tw::testing
