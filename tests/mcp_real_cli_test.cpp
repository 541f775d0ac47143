// What the pinned agent CLIs themselves read from the MCP files our commands wrote: Claude
// Code's `claude mcp get` (the scope and the per-project switch), `codex mcp list --json`
// and `opencode mcp list` on the managed configuration. Skipped without tests/peers'
// node_modules (scripts/setup installs them).
#include <gtest/gtest.h>

#include <regex>

#include "platform/process.h"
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
    // claude keys a project by the nearest folder at or above it that holds a .git, so the
    // project is a repository of its own: one above the temporary folder would take the key.
    fs::create_directories(project_);
    testkit::git(project_, {"init", "-q"});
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
  std::string run(const std::string& cli, std::vector<std::string> args, std::map<std::string, std::string> env = {},
                  std::optional<fs::path> cwd = std::nullopt) {
    platform::SpawnOptions o = real_cli_run(bin_ / cli, root_.path(), std::move(args), cwd.value_or(project_));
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

// A workspace opened through a symbolic link: claude keys the project by the resolved
// folder (recorded in src/drivers/claude/testdata/linked_workspace_2.1.351.json), so that is
// where a switch and a workspace server must go; what an earlier build left under the link
// is moved there by the next edit.
TEST_F(McpRealCliTest, ClaudeReadsWhatWeWroteForALinkedWorkspace) {
  const fs::path real = root_.path() / "real-project";
  const fs::path link = root_.path() / "linked-project";
  fs::create_directories(real);
  testkit::git(real, {"init", "-q"});
  fs::create_symlink(real, link);
  const int64_t linked_ws = ok("open_workspace", {{"path", link.string()}})["id"];
  const fs::path claude_json = home() / ".claude.json";
  Json before = fs::exists(claude_json) ? Json::parse(testkit::read_file(claude_json)) : Json::object();
  before["projects"][link.string()] = {{"mcpServers", {{"left", kRefused}}}, {"disabledMcpServers", {"u2"}}};
  testkit::write_file(claude_json, before.dump(2));

  auto call = [&](const std::string& cmd, Json args) {
    args["workspaceId"] = linked_ws;
    args["cli"] = "claude";
    return ok(cmd, args);
  };
  call("create_mcp_server", {{"scope", "user"}, {"name", "u2"}, {"config", kRefused}});
  call("create_mcp_server", {{"scope", "workspace"}, {"name", "w2"}, {"config", kRefused}});
  call("set_mcp_server_enabled", {{"scope", "user"}, {"name", "u3"}, {"enabled", false}});
  std::vector<std::string> listed;
  for (const auto& e : call("list_mcp_servers", Json::object())) listed.push_back(e["id"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"user|u2", "workspace|left", "workspace|w2"}));

  Json after = Json::parse(testkit::read_file(claude_json));
  EXPECT_FALSE(after["projects"].contains(link.string())) << after["projects"].dump();
  const Json& project = after["projects"][fs::canonical(real).string()];
  EXPECT_EQ(project["disabledMcpServers"], (Json{"u2", "u3"})) << project.dump();

  const std::string out = run("claude", {"mcp", "list"}, {}, link);
  EXPECT_NE(out.find("w2: "), std::string::npos) << out;
  EXPECT_NE(out.find("left: "), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("u2: [^\n]*"))) << out;
  EXPECT_NE(m.str().find("Disabled for this project"), std::string::npos) << "switched off, so claude does not start it: " << out;
}

// qodercli 1.1.52 reads all three of our Qoder scopes, and what `qodercli mcp add` writes
// without a scope (the local one) is on our page.
TEST_F(McpRealCliTest, QoderListsEveryScopeWeWriteAndWeListItsLocalOnes) {
  if (real_cli("qodercli").empty()) GTEST_SKIP() << kPeersMissing;
  const Json server = {{"type", "stdio"}, {"command", "/bin/true"}, {"args", Json::array()}};
  create("qoder", "user", "q-user", server);
  create("qoder", "workspace", "q-workspace", server);
  create("qoder", "local", "q-local", server);
  EXPECT_TRUE(fs::exists(project_ / ".qoder" / "settings.local.json"));
  const std::string out = run("qodercli", {"mcp", "list"});
  for (const char* name : {"q-user: ", "q-workspace: ", "q-local: "}) EXPECT_NE(out.find(name), std::string::npos) << name << out;

  run("qodercli", {"mcp", "add", "cli-added", "--", "/bin/true"});
  std::vector<std::string> ids;
  for (const auto& e : list("qoder")) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"user|q-user", "workspace|q-workspace", "local|cli-added", "local|q-local"}));
  set_enabled("qoder", "local", "cli-added", false);
  EXPECT_EQ(Json::parse(testkit::read_file(project_ / ".qoder" / "settings.local.json"))["mcpServers"]["cli-added"]["enabled"], false);
  // Families without a local scope refuse it before reading anything.
  EXPECT_EQ(err("create_mcp_server", {{"workspaceId", ws_id_}, {"scope", "local"}, {"name", "x"}, {"config", server}, {"cli", "kimi"}}),
            "invalid input: Kimi Code 没有 local 范围");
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
