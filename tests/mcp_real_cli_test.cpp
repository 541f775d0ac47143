// What the pinned agent CLIs themselves read from the MCP files our commands wrote: Claude
// Code's `claude mcp get` (the scope and the per-project switch), `codex mcp list --json`
// and `opencode mcp list` on the managed configuration; and an MCP server added, switched
// off and on, or deleted while a Claude Code or Codex task is open, which the task's next
// turn sees, in the same conversation. Skipped without tests/peers' node_modules
// (scripts/setup installs them).
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "platform/process.h"
#include "support/agent_task.h"
#include "support/codex_wire.h"
#include "support/fake_model.h"
#include "support/program.h"
#include "support/real_cli.h"
#include "support/testkit.h"
#include "support/workspace_program.h"
#include "support/ws_client.h"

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

// ---------------------------------------------------------------------------------------
// MCP changes reaching open tasks

// An MCP server with one tool, tw_probe, that logs every message it reads.
Json probe_server(const fs::path& log) {
  return {{"type", "stdio"},
          {"command", "python3"},
          {"args", {(fs::path(TW_SOURCE_DIR) / "tests/fakes/mcp/probe_server.py").string(), log.string()}}};
}

size_t probe_calls(const fs::path& log) {
  if (!fs::exists(log)) return 0;
  size_t n = 0;
  for (const auto& line : testkit::read_jsonl(log)) n += line.value("method", "") == "tools/call";
  return n;
}

// One change made between two turns, and what the turn after it must see.
struct McpStep {
  const char* change;  // the command, none before the first turn
  bool calls;          // the turn calls tw_probe
};

// add, off, on, delete: each one between two turns of the same open task.
const McpStep kClaudeSteps[] = {{nullptr, false},
                                {"create_mcp_server", true},
                                {"set_mcp_server_enabled:false", false},
                                {"set_mcp_server_enabled:true", true},
                                {"delete_mcp_server", false}};

// The arguments of a step's command on the user-scope server "probe".
Json step_args(const std::string& change, const std::string& cli, int64_t workspace, const fs::path& log) {
  Json args = {{"workspaceId", workspace}, {"scope", "user"}, {"name", "probe"}, {"cli", cli}};
  if (change == "create_mcp_server") args["config"] = probe_server(log);
  if (change.starts_with("set_mcp_server_enabled:")) args["enabled"] = change.ends_with(":true");
  return args;
}

std::string step_command(const std::string& change) { return change.substr(0, change.find(':')); }

// A Claude Code task stays open (one live CLI process) across five turns; each MCP change
// before a turn is what that turn's agent has, and every turn goes on in the one session.
TEST(McpLiveRealCli, AnOpenClaudeTaskTakesEachMcpChangeAtItsNextTurn) {
  const fs::path cli = real_claude_cli();
  if (cli.empty()) GTEST_SKIP() << kPeersMissing;
  testkit::TempDir dir("tw-mcp-live");
  const fs::path work = dir.path() / "work";
  const fs::path probe_log = dir.path() / "probe.log";
  // claude keys a project by the nearest folder holding a .git: the workspace is its own.
  fs::create_directories(work);
  testkit::git(work, {"init", "-q"});
  FakeModel model(dir.path() / "api.log", "fake_anthropic.py", {{"FAKE_ANTHROPIC_LOG_TOOLS", "1"}});
  auto env = real_claude_env(model, dir.path() / "tmp");
  // Otherwise the pinned claude names MCP tools only, to be fetched through its tool
  // search; the fake model calls the tools a request offers.
  env["ENABLE_TOOL_SEARCH"] = "false";
  // With stream-JSON input the pinned claude sends a turn's first request without waiting
  // for its MCP servers to come up; on a loaded machine the server would miss the turn.
  env["MCP_CONNECTION_NONBLOCKING"] = "false";
  AgentTask task(dir.path(), work, cli, env, "bypassPermissions");

  Json session;
  size_t calls = 0;
  for (size_t i = 0; i < std::size(kClaudeSteps); ++i) {
    const McpStep& step = kClaudeSteps[i];
    SCOPED_TRACE(step.change ? step.change : "first turn");
    if (step.change) task.ok(step_command(step.change), step_args(step.change, "claude", task.workspace(), probe_log));
    const std::string text = "CALL_TOOL:tw_probe turn-" + std::to_string(i);
    task.send(text);
    task.wait_status("success");
    calls += step.calls;
    const std::string claude_json = testkit::read_file(dir.path() / "home" / ".claude.json");
    EXPECT_EQ(probe_calls(probe_log), calls) << claude_json << "\n" << (fs::exists(probe_log) ? testkit::read_file(probe_log) : "");
    // The turn's first request: the tool offered or not, and the first turn in its history.
    std::optional<Json> first;
    for (const auto& r : testkit::read_jsonl(dir.path() / "api.log"))
      if (!first && r.value("request_text", "").find(text) != std::string::npos) first = r;
    ASSERT_TRUE(first) << model.log();
    EXPECT_EQ(first->value("tool_text", "").find("mcp__probe__tw_probe") != std::string::npos, step.calls);
    EXPECT_NE(first->value("request_text", "").find("CALL_TOOL:tw_probe turn-0"), std::string::npos);
    if (i == 0) session = task.task_row()["claude_session_id"];
    EXPECT_EQ(task.task_row()["claude_session_id"], session);
  }
  ASSERT_TRUE(session.is_string());
  size_t users = 0;
  for (const auto& line : task.conversation()) users += line.starts_with("user: CALL_TOOL:tw_probe turn-");
  EXPECT_EQ(users, std::size(kClaudeSteps));
}

// A Codex task with full access (its MCP calls need no approval) and the server set up
// before its first turn: switched off, then on, between turns of its one thread. Codex's
// home lies in the build folder: the CLI will not set up its sandbox under the system
// temporary folder.
class McpLiveCodexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testkit::codex_wire_missing(); !missing.empty()) GTEST_SKIP() << missing;
    root_ = fs::path(TW_BINARY_DIR) / ("mcp-live-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    fs::create_directories(bodies_);
    model_.emplace(root_ / "api.log", "fake_responses.py",
                   std::map<std::string, std::string>{{"FAKE_API_KEY", kKey}, {"TW_FAKE_BODIES", bodies_.string()}});
    program_.emplace(root_, std::vector<std::string>{},
                     std::map<std::string, std::string>{{"TW_CODEX_WIRE", wire_.string()},
                                                        {"HTTP_PROXY", model_->url()},
                                                        {"HTTPS_PROXY", model_->url()},
                                                        {"NO_PROXY", "127.0.0.1,localhost"}});
    ws_.emplace(program_->port(), window_options(*program_));
    ok("set_cli_path", {{"kind", "codex"}, {"value", testkit::codex_wire_recorder().string()}});
    workspace_ = ok("open_workspace", {{"path", (root_ / "work").string()}})["id"];
    Json provider = ok("create_model_provider", {{"name", "Fake"}});
    ok("update_model_provider", {{"id", provider["id"]}, {"name", "Fake"}, {"anthropicBaseUrl", ""},
                                 {"openaiBaseUrl", ""}, {"responsesBaseUrl", model_->url() + "/v1"},
                                 {"apiKey", kKey}, {"models", {"fake-model"}}, {"modelMap", Json::object()},
                                 {"modelContextWindows", Json::object()}, {"proxyMode", "direct"},
                                 {"proxyUrl", ""}, {"proxyNoProxy", ""}});
    ok("set_model_provider_enabled", {{"id", provider["id"]}, {"enabled", true}});
    task_ = ok("create_task", {{"workspaceId", workspace_}, {"title", "codex"}, {"model", "sonnet"},
                               {"effort", "high"}, {"permissionMode", "default"}, {"cliKind", "codex"}})["id"];
    ok("update_task_codex_model", {{"taskId", task_}, {"providerId", provider["id"]}, {"providerModel", "fake-model"}});
    ok("update_task_codex_config", {{"taskId", task_}, {"effort", "low"}, {"approval", "fullAccess"}});
  }

  void TearDown() override {
    ws_.reset();
    program_.reset();
    model_.reset();
    if (root_.empty()) return;
    if (fs::exists(wire_)) {
      auto checked = testkit::check_codex_wire({wire_});
      EXPECT_TRUE(checked.ok) << checked.report;
    }
    if (!HasFailure()) fs::remove_all(root_);
  }

  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 60s); }

  // Sends one turn and waits for the task to come back idle.
  void turn(const std::string& text) {
    Json part = {{"kind", "text"}, {"text", text}};
    ok("send_message", {{"taskId", task_}, {"parts", {part}}, {"displaySegments", {part}}});
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(500ms);
      if (!e || (*e)["event"] != "task/status" || (*e)["payload"]["taskId"] != task_) continue;
      const Json& status = (*e)["payload"]["status"];
      ASSERT_NE(status, "error") << program_->stderr_text();
      if (status == "idle") return;
    }
    FAIL() << "the turn did not end\n" << program_->stderr_text();
  }

  std::string thread() {
    for (const auto& t : ok("list_tasks", {{"workspaceId", workspace_}}))
      if (t["id"] == task_) return t.value("codex_thread_id", "");
    return {};
  }

  // The threads the program resumed, one per app-server started after the first.
  std::vector<std::string> resumed_threads() {
    std::vector<std::string> out;
    for (const auto& e : testkit::read_jsonl(wire_)) {
      if (e.value("dir", "") != "out") continue;
      Json m = Json::parse(e["line"].get<std::string>());
      if (m.value("method", "") == "thread/resume") out.push_back(m["params"].value("threadId", ""));
    }
    return out;
  }

  // Whether the last request the model received still holds the user's first words.
  bool last_request_holds(const std::string& text) {
    int most = -1;
    fs::path last;
    for (const auto& f : fs::directory_iterator(bodies_)) {
      int n = std::stoi(f.path().stem().string().substr(8));
      if (n > most) most = n, last = f.path();
    }
    return !last.empty() && testkit::read_file(last).find(text) != std::string::npos;
  }

  static constexpr const char* kKey = "sk-right-key";
  fs::path root_;
  fs::path bodies_ = fs::path(TW_BINARY_DIR) / ("mcp-live-" + std::to_string(::getpid())) / "bodies";
  fs::path wire_ = fs::path(TW_BINARY_DIR) / ("mcp-live-" + std::to_string(::getpid())) / "wire.jsonl";
  std::optional<testkit::FakeModel> model_;
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
  int64_t workspace_ = 0;
  int64_t task_ = 0;
};

TEST_F(McpLiveCodexTest, AnOpenCodexTaskTakesASwitchOffAndOnAtItsNextTurn) {
  const fs::path probe_log = root_ / "probe.log";
  ok("create_mcp_server", step_args("create_mcp_server", "codex", workspace_, probe_log));
  const McpStep steps[] = {{nullptr, true}, {"set_mcp_server_enabled:false", false}, {"set_mcp_server_enabled:true", true}};
  size_t calls = 0;
  std::string first_thread;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].change ? steps[i].change : "first turn");
    if (steps[i].change) ok(step_command(steps[i].change), step_args(steps[i].change, "codex", workspace_, probe_log));
    turn("CALL_TOOL:tw_probe turn-" + std::to_string(i));
    calls += steps[i].calls;
    EXPECT_EQ(probe_calls(probe_log), calls);
    if (i == 0) first_thread = thread();
    EXPECT_EQ(thread(), first_thread);
    EXPECT_TRUE(last_request_holds("CALL_TOOL:tw_probe turn-0"));
  }
  ASSERT_FALSE(first_thread.empty());
  // Each change started the task's app-server again, on the thread it had.
  EXPECT_EQ(resumed_threads(), (std::vector<std::string>{first_thread, first_thread}));
}

}  // namespace
}  // namespace tw::testing
