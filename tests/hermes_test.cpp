// The Hermes configuration commands through the real program over its WebSocket, on a
// Hermes home shaped like Hermes's own: each command's answer, then the files it left
// (content, backup, modes), and PyYAML's reading of the rewritten config.yaml.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/program.h"
#include "support/pyyaml.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::mode_of;
using testkit::py_json;
using testkit::read_file;
using testkit::write_file;

const char* kConfig = R"(# written by hermes setup
model:
  default: anthropic/claude-sonnet-4
  provider: openrouter
  api_key: sk-or-secret
platform_toolsets:
  cli: [web, terminal]
  telegram: [web]
agent:
  max_turns: 60
  verbose: no
web:
  backend: firecrawl
  timeout: 30
terminal:
  backend: local
  persistent_shell: yes
  mode: 0755
delegation:
  max_iterations: 50
  model: 1e3
)";

class HermesWs : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(config(), kConfig);
    ::chmod(config().c_str(), 0644);
    write_file(env(), "# keys\r\nOPENROUTER_API_KEY = old\r\nlower=1\r\n");
    program_ = std::make_unique<Program>(root_.path());
    ws_ = std::make_unique<WsClient>(program_->port(), window_options(*program_));
  }

  fs::path hermes() const { return root_.path() / "home" / ".hermes"; }
  fs::path config() const { return hermes() / "config.yaml"; }
  fs::path backup() const { return hermes() / "config.yaml.bak"; }
  fs::path env() const { return hermes() / ".env"; }

  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    return ws_->ok(cmd, args, 20s);
  }
  std::string err(const std::string& cmd, const Json& args) { return ws_->err(cmd, args, 20s); }

  TempDir root_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<WsClient> ws_;
};

TEST_F(HermesWs, TheNineCommandsOnAHermesHome) {
  // Reads: any key, PyYAML's types.
  EXPECT_EQ(ok("hermes_config_get", {{"key", "terminal"}}),
            Json::parse(R"({"backend":"local","persistent_shell":true,"mode":493})"));
  EXPECT_EQ(ok("hermes_config_get", {{"key", "model"}})["api_key"], "sk-or-secret");
  EXPECT_EQ(ok("hermes_toolset_get"), Json::parse(R"({"cli_toolsets":["web","terminal"],"disabled_toolsets":null})"));
  EXPECT_EQ(ok("hermes_delegation_get"), Json::parse(R"({"max_iterations":50,"model":"1e3"})"));
  Json before = py_json(config());

  // Writes.
  EXPECT_EQ(ok("hermes_config_set", {{"key", "web"}, {"value", {{"backend", "tavily"}}}}), Json());
  EXPECT_EQ(read_file(backup()), kConfig);
  EXPECT_EQ(mode_of(config()), 0644u);
  EXPECT_EQ(mode_of(backup()), 0600u);
  ok("hermes_config_set", {{"key", "tts"}, {"value", {{"provider", "edge"}, {"voice", "on"}}}});
  ok("hermes_toolset_set_cli", {{"toolsets", {"web", "file", "yes"}}});
  ok("hermes_toolset_set_disabled", {{"disabled", {"browser"}}});
  ok("hermes_delegation_set", {{"patch", {{"max_iterations", nullptr}, {"default_toolsets", {"web"}}}}});

  Json after = py_json(config());
  Json expected = before;
  expected["web"]["backend"] = "tavily";
  expected["tts"] = {{"provider", "edge"}, {"voice", "on"}};
  expected["platform_toolsets"]["cli"] = {"web", "file", "yes"};
  expected["agent"]["disabled_toolsets"] = {"browser"};
  expected["delegation"] = {{"model", "1e3"}, {"default_toolsets", {"web"}}};
  EXPECT_EQ(after, expected) << read_file(config());
  // Key order of the file is Hermes's own, the new key last.
  std::string text = read_file(config());
  EXPECT_LT(text.find("model:"), text.find("platform_toolsets:"));
  EXPECT_LT(text.find("delegation:"), text.find("tts:"));
  EXPECT_EQ(text.find("# written"), std::string::npos);
  EXPECT_EQ(mode_of(config()), 0644u);

  // Refusals leave the file alone.
  std::string current = read_file(config());
  EXPECT_EQ(err("hermes_config_set", {{"key", "model"}, {"value", 1}}),
            "invalid input: hermes_config_set 不允许写顶层键: model");
  EXPECT_EQ(err("hermes_delegation_set", {{"patch", Json::array()}}), "invalid input: delegation patch 必须是对象");
  EXPECT_NE(err("hermes_toolset_set_cli", {{"toolsets", 5}}).find("toolsets"), std::string::npos);
  EXPECT_EQ(read_file(config()), current);

  // .env: set replaces the spaced line, unset needs no name rule, a line feed is refused.
  ok("hermes_env_set", {{"key", "OPENROUTER_API_KEY"}, {"value", "sk-new"}});
  ok("hermes_env_set", {{"key", "OPENAI_API_KEY"}, {"value", "sk-2"}});
  ok("hermes_env_unset", {{"key", "lower"}});
  EXPECT_EQ(read_file(env()), "# keys\nOPENROUTER_API_KEY=sk-new\nOPENAI_API_KEY=sk-2\n");
  EXPECT_EQ(mode_of(env()), 0600u);
  EXPECT_EQ(read_file(hermes() / ".env.bak"), "# keys\nOPENROUTER_API_KEY=sk-new\nlower=1\nOPENAI_API_KEY=sk-2\n");
  EXPECT_EQ(mode_of(hermes() / ".env.bak"), 0600u);
  EXPECT_EQ(err("hermes_env_set", {{"key", "lower"}, {"value", "x"}}), "invalid input: 非法 env KEY: lower");
  EXPECT_NE(err("hermes_env_set", {{"key", "EVIL"}, {"value", "a\nINJECTED=1"}}).find("换行"), std::string::npos);
  EXPECT_EQ(read_file(env()), "# keys\nOPENROUTER_API_KEY=sk-new\nOPENAI_API_KEY=sk-2\n");

  // A tts removal on a file without it still rewrites and refreshes the backup.
  ok("hermes_config_set", {{"key", "tts"}, {"value", nullptr}});
  ok("hermes_config_set", {{"key", "tts"}, {"value", nullptr}});
  EXPECT_EQ(read_file(backup()), read_file(config()));
}

TEST_F(HermesWs, AFreshHomeIsCreatedPrivate) {
  fs::remove_all(hermes());
  EXPECT_EQ(ok("hermes_config_get", {{"key", "web"}}), Json());
  ok("hermes_toolset_set_disabled", {{"disabled", {"tts"}}});
  ok("hermes_env_set", {{"key", "OPENAI_API_KEY"}, {"value", "k"}});
  EXPECT_EQ(read_file(config()), "agent:\n  disabled_toolsets:\n    - tts\n");
  EXPECT_EQ(mode_of(hermes()), 0700u);
  EXPECT_EQ(mode_of(config()), 0600u);
  EXPECT_EQ(mode_of(env()), 0600u);
  EXPECT_FALSE(fs::exists(backup()));
}

// The page status through the running program with the fake `hermes` first on PATH.
class HermesStatusWs : public HermesWs {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::copy_file(std::string(TW_SOURCE_DIR) + "/tests/fakes/hermes/hermes", bin() / "hermes");
    write_file(bin() / "cua-driver", "#!/bin/sh\n");
    fs::permissions(bin() / "cua-driver", fs::perms(0755), fs::perm_options::replace);
    fs::create_directories(root_.path() / "pw");
    write_file(config(), "web: {backend: tavily}\nagent: {disabled_toolsets: [tts, 5]}\ndelegation: {max_spawn_depth: 2}\n");
    write_file(env(), "TAVILY_API_KEY=secret\n");
    fs::create_directories(hermes() / "node");
    std::map<std::string, std::string> env = {{"PATH", bin().string() + ":" + std::string(getenv("PATH"))},
                                              {"PLAYWRIGHT_BROWSERS_PATH", (root_.path() / "pw").string()},
                                              {"FAKE_HERMES_LOG", (root_.path() / "hermes.jsonl").string()}};
    env.insert(extra_env_.begin(), extra_env_.end());
    program_ = std::make_unique<Program>(root_.path(), std::vector<std::string>{}, env);
    ws_ = std::make_unique<WsClient>(program_->port(), window_options(*program_));
  }
  fs::path bin() const { return root_.path() / "bin"; }
  // Events of one component until its "done" or "failed".
  std::vector<Json> component_events(const std::string& id) {
    std::vector<Json> out;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(500ms);
      if (!e || (*e)["event"] != "hermes/component/" + id) continue;
      out.push_back((*e)["payload"]);
      std::string phase = (*e)["payload"]["phase"];
      if (phase == "done" || phase == "failed") break;
    }
    return out;
  }
  std::map<std::string, std::string> extra_env_;
};

class HermesHungInstallWs : public HermesStatusWs {
 protected:
  void SetUp() override {
    extra_env_ = {{"FAKE_HERMES_MODE", "hang-install"}, {"TARNWHEEL_HERMES_INSTALL_TIMEOUT_MS", "1500"}};
    HermesStatusWs::SetUp();
  }
};

TEST_F(HermesStatusWs, PageStatus) {
  Json s = ok("hermes_page_status");
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["version"], "0.9.2");
  EXPECT_EQ(s["env_keys"], Json::parse(R"(["TAVILY_API_KEY"])"));
  EXPECT_EQ(s.dump().find("secret"), std::string::npos);
  Json comps = s["components"];
  ASSERT_EQ(comps.size(), 6u);
  EXPECT_EQ(comps[0], Json::parse(R"({"id":"browser","installed":true,"detail":null})"));
  EXPECT_EQ(comps[1], Json::parse(R"({"id":"node","installed":true,"detail":null})"));
  EXPECT_EQ(comps[4], Json::parse(R"({"id":"computer_use","installed":true,"detail":null})"));
  EXPECT_EQ(comps[5], Json::parse(R"({"id":"lsp","installed":false,"detail":"1/3 已装"})"));
  EXPECT_EQ(s["lsp_servers"][3], Json::parse(R"({"name":"clangd","status":"manual_only","extensions":["c","cpp","h"]})"));
  EXPECT_EQ(s["web_backend"], "tavily");
  EXPECT_EQ(s["disabled_toolsets"], Json::parse(R"(["tts"])"));
  EXPECT_EQ(s["delegation"], Json::parse(R"({"max_spawn_depth":2})"));
  EXPECT_EQ(s["gateway"]["running"], false);
  EXPECT_EQ(s["os"], "linux");
  std::vector<Json> runs = testkit::read_jsonl(root_.path() / "hermes.jsonl");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["argv"], Json::parse(R"(["--version"])"));
  EXPECT_EQ(runs[1]["argv"], Json::parse(R"(["lsp","list"])"));
  EXPECT_EQ(runs[2]["argv"], Json::parse(R"(["gateway","status"])"));
}

TEST_F(HermesStatusWs, InstallsStreamThenEndAndTheGatewayMoves) {
  EXPECT_EQ(ok("hermes_lsp_install", {{"server", "gopls"}}), Json());
  std::vector<Json> events = component_events("lsp");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], Json::parse(R"({"phase":"running","line":"Installing gopls..."})"));
  EXPECT_EQ(events[3], Json::parse(R"({"phase":"done"})"));
  EXPECT_EQ(ok("hermes_page_status")["components"][5]["detail"], "2/3 已装");
  EXPECT_EQ(err("hermes_lsp_install", {{"server", "clangd"}}), "LSP clangd 状态为 manual_only,无自动安装配方,请手动安装");
  EXPECT_EQ(err("hermes_component_install", {{"component", "computer-use"}}), "未知组件: computer-use");
  EXPECT_EQ(component_events("computer-use"), std::vector<Json>{Json::parse(R"({"phase":"failed","error":"未知组件: computer-use"})")});

  EXPECT_EQ(ok("hermes_gateway_action", {{"action", "start"}}), "gateway start: ok\n");
  EXPECT_EQ(ok("hermes_page_status")["gateway"]["running"], true);
  EXPECT_EQ(ok("hermes_gateway_action", {{"action", "status"}}), "Gateway is running (pid 4242)\n");
  EXPECT_EQ(ok("hermes_gateway_action", {{"action", "stop"}}), "gateway stop: ok\n");
  EXPECT_EQ(ok("hermes_page_status")["gateway"]["running"], false);
  EXPECT_EQ(err("hermes_gateway_action", {{"action", "Start"}}), "非法网关操作: Start");
}

TEST_F(HermesStatusWs, HistoryOfAHermesTaskComesFromTheExport) {
  write_file(hermes() / "fake-sessions" / "hs-1.json",
             R"({"messages":[{"role":"user","content":"list files"},)"
             R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"terminal","arguments":{"command":"ls"}}]},)"
             R"({"role":"tool","tool_call_id":"c1","content":"a.txt","effect_disposition":"success"},)"
             R"({"role":"assistant","content":"One file: a.txt"}]})");
  fs::path ws = root_.path() / "work";
  fs::create_directories(ws);
  int64_t workspace = ok("open_workspace", {{"path", ws.string()}})["id"];
  Json task = ok("create_task", {{"workspaceId", workspace}, {"title", "h"}, {"model", "sonnet"}, {"effort", "high"},
                                 {"permissionMode", "default"}, {"cliKind", "hermes"}});
  int64_t id = task["id"];
  EXPECT_EQ(ok("load_history", {{"taskId", id}}), Json::array());
  // The ACP driver records the session id; here it is put into the program's database. The
  // program may be writing at that moment: the CLI waits for its lock as any second writer would.
  fs::path db = root_.path() / "data" / "com.tarnwheel.desktop" / "tarnwheel.db";
  std::string sql = "UPDATE tasks SET hermes_session_id = 'hs-1' WHERE id = " + std::to_string(id) + ";";
  ASSERT_EQ(std::system(("sqlite3 -cmd '.timeout 5000' '" + db.string() + "' \"" + sql + "\"").c_str()), 0);
  Json history = ok("load_history", {{"taskId", id}});
  ASSERT_EQ(history.size(), 3u) << history.dump();
  EXPECT_EQ(history[0]["text"], "list files");
  EXPECT_EQ(history[1], Json::parse(R"({"role":"tool_call","tool_use_id":"c1","name":"terminal","input":{"command":"ls"},)"
                                    R"("result":"a.txt","is_error":false})"));
  EXPECT_EQ(history[2]["text"], "One file: a.txt");
  EXPECT_TRUE(fs::is_empty(root_.path() / "data" / "com.tarnwheel.desktop" / "hermes-export"));
  // A session Hermes does not know gives an empty history, not an error.
  ASSERT_EQ(std::system(("sqlite3 -cmd '.timeout 5000' '" + db.string() + "' \"UPDATE tasks SET hermes_session_id = 'gone' WHERE id = " +
                         std::to_string(id) + ";\"").c_str()), 0);
  EXPECT_EQ(ok("load_history", {{"taskId", id}}), Json::array());
  EXPECT_NE(program_->stderr_text().find("历史导出失败(返回空)"), std::string::npos);
}

TEST_F(HermesHungInstallWs, AHungInstallIsKilled) {
  auto start = std::chrono::steady_clock::now();
  std::string e = err("hermes_component_install", {{"component", "computer_use"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(e.find("已终止"), std::string::npos) << e;
  std::vector<Json> events = component_events("computer_use");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["line"], "Installing cua-driver...");
  EXPECT_EQ(events.back()["phase"], "failed");
  // The fake's process is gone.
  std::vector<Json> runs = testkit::read_jsonl(root_.path() / "hermes.jsonl");
  ASSERT_FALSE(runs.empty());
  EXPECT_TRUE(testkit::gone_within(runs.back()["pid"].get<pid_t>()));
}

}  // namespace
}  // namespace tw::testing
