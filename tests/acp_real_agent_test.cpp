// Kimi Code and Hermes tasks through the running program against a real ACP agent:
// @zed-industries/claude-code-acp (pinned in tests/peers) behind a small wrapper set as the
// family's CLI, offline against the loopback fake of the Anthropic API, which is also
// every proxy the agent might use.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <thread>

#include "platform/platform.h"
#include "support/program.h"
#include "support/ws_client.h"
#include "testkit/testkit.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const fs::path kSource = fs::path(TW_SOURCE_DIR);

fs::path peer_agent() {
  if (const char* v = std::getenv("TW_ACP_PEER"); v && *v) return v;
  return kSource / "tests" / "peers" / "node_modules" / ".bin" / "claude-code-acp";
}
fs::path peer_opencode() {
  if (const char* v = std::getenv("TW_OPENCODE_PEER"); v && *v) return v;
  return kSource / "tests" / "peers" / "node_modules" / "opencode-ai" / "bin" / "opencode.exe";
}

class AcpRealAgentTest : public ::testing::Test {
 protected:
  // Which agent stands in for the families, and the fake model API it talks to.
  virtual fs::path agent() const { return peer_agent(); }
  virtual std::string wrapper_name() const { return "claude-code-acp-wrapper"; }
  virtual std::string fake_api() const { return "fake_anthropic.py"; }
  virtual void add_env(std::map<std::string, std::string>&, const std::string&) const {}

  void SetUp() override {
    if (!fs::exists(agent())) GTEST_SKIP() << "not installed (tests/peers, run scripts/setup): " << agent();
    root_ = tmp_.path();
    work_ = root_ / "work";
    fs::create_directories(work_);
    platform::SpawnOptions server;
    server.program = "python3";
    server.args = {(kSource / "tests" / "peers" / fake_api()).string(), (root_ / "api.log").string()};
    server.in = platform::Stdio::kPipe;  // the fake ends when this pipe closes
    server_.emplace(platform::ChildProcess::spawn(server, io_.get_executor()));
    std::string first;
    asio::read_until(*server_->stdout_pipe, asio::dynamic_buffer(first), '\n');
    ASSERT_TRUE(first.starts_with("PORT ")) << first;
    const std::string api = "http://127.0.0.1:" + first.substr(5, first.find('\n') - 5);

    auto env = isolated_env(root_);
    fs::path kimi_home = root_ / "kimi-home";
    testkit::write_file(kimi_home / "credentials" / "kimi-code.json", R"({"refresh_token":"r","access_token":"a"})");
    // A Hermes home with a model provider, so Hermes tasks may start.
    testkit::write_file(fs::path(env["HOME"]) / ".hermes" / "config.yaml", "model:\n  default: fake-model\n  api_key: sk-test\n");
    std::map<std::string, std::string> extra = {
        {"KIMI_CODE_HOME", kimi_home.string()},
        {"TW_ACP_PEER", peer_agent().string()},
        {"TW_ACP_STARTS", (root_ / "starts").string()},
        {"ANTHROPIC_BASE_URL", api},
        {"ANTHROPIC_API_KEY", "sk-tarnwheel-test"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"IS_SANDBOX", "1"},
        {"HTTPS_PROXY", api},
        {"HTTP_PROXY", api},
        {"NO_PROXY", "127.0.0.1,localhost"},
        {"TMPDIR", (root_ / "tmp").string()},
    };
    add_env(extra, api);
    fs::create_directories(root_ / "tmp");
    program_.emplace(root_, std::vector<std::string>{}, extra);
    WsClient::Options o;
    o.query_token = program_->token();
    o.origin = "http://127.0.0.1:" + std::to_string(program_->port());
    ws_.emplace(program_->port(), o);
    const std::string wrapper = (kSource / "tests" / "fakes" / "acp" / wrapper_name()).string();
    ok("set_cli_path", {{"kind", "kimi"}, {"value", wrapper}});
    ok("set_cli_path", {{"kind", "hermes"}, {"value", wrapper}});
    ws_id_ = ok("open_workspace", {{"path", work_.string()}})["id"];
  }
  void TearDown() override {
    program_.reset();
    if (server_) server_->kill_tree();
  }

  int64_t new_task(const std::string& kind) {
    return ok("create_task", {{"workspaceId", ws_id_},
                              {"title", kind},
                              {"model", "sonnet"},
                              {"effort", "high"},
                              {"permissionMode", "default"},
                              {"cliKind", kind}})["id"];
  }
  Json ok(const std::string& cmd, const Json& args) {
    Json r = ws_->call(cmd, args, 60s);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump() << "\n" << program_->stderr_text();
    return r.value("ok", Json());
  }
  void send(int64_t task, const std::string& text) {
    Json part = {{"kind", "text"}, {"text", text}};
    ok("send_message", {{"taskId", task}, {"parts", {part}}, {"displaySegments", {part}}});
  }
  // The first matching event since `mark`, already seen or still to come.
  Json find(const std::function<bool(const Json&)>& pred, size_t mark, const std::string& what,
            std::chrono::seconds limit = 90s) {
    for (size_t i = mark; i < seen_.size(); ++i)
      if (pred(seen_[i])) return seen_[i];
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(500ms);
      if (!e) continue;
      seen_.push_back(*e);
      if (pred(*e)) return *e;
    }
    std::string trail;
    for (size_t i = mark; i < seen_.size(); ++i) trail += seen_[i].dump().substr(0, 300) + "\n";
    ADD_FAILURE() << "event not seen: " << what << "\n" << trail << program_->stderr_text();
    return Json::object();
  }
  Json kind(int64_t task, const std::string& k, size_t mark) {
    return find([&](const Json& e) {
      return e.value("event", "") == "event/" + std::to_string(task) && e["payload"].value("kind", "") == k;
    }, mark, k)["payload"];
  }
  void status(int64_t task, const std::string& s, size_t mark, std::chrono::seconds limit = 90s) {
    find([&](const Json& e) {
      return e.value("event", "") == "task/status" && e["payload"].value("taskId", int64_t{0}) == task &&
             e["payload"].value("status", "") == s;
    }, mark, "status " + s, limit);
  }
  std::string text_since(int64_t task, size_t mark) {
    std::string out;
    for (size_t i = mark; i < seen_.size(); ++i)
      if (seen_[i].value("event", "") == "event/" + std::to_string(task) &&
          seen_[i]["payload"].value("kind", "") == "assistant_text")
        out += seen_[i]["payload"].value("text", "");
    return out;
  }
  std::vector<std::string> starts() {
    std::vector<std::string> out;
    std::istringstream in(testkit::read_file(root_ / "starts"));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(l);
    return out;
  }

  testkit::TempDir tmp_;
  fs::path root_, work_;
  asio::io_context io_;
  std::optional<platform::ChildProcess> server_;
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
  std::vector<Json> seen_;
  int64_t ws_id_ = 0;
};

TEST_F(AcpRealAgentTest, KimiTurnsPermissionsCancelAndReuse) {
  const int64_t task = new_task("kimi");
  size_t mark = seen_.size();
  send(task, "hello");
  status(task, "idle", mark);
  EXPECT_EQ(text_since(task, mark), "Hello from the fake model.");

  // The fake model answers a conversation that ends in a tool result with a closing text,
  // so each permission case runs in a task of its own.
  struct Case {
    const char* behavior;
    bool ran;
  };
  for (const Case& c : {Case{"allow", true}, Case{"deny", false}}) {
    SCOPED_TRACE(c.behavior);
    const int64_t t = new_task("kimi");
    fs::remove(work_ / "tw-tool-marker");
    mark = seen_.size();
    send(t, "please RUN_TOOL");
    auto req = kind(t, "permission_request", mark);
    EXPECT_EQ(req["input"]["command"], "touch tw-tool-marker && echo tw-tool-ok") << req.dump();
    size_t answered = seen_.size();
    ok("respond_permission", {{"taskId", t}, {"requestId", req["request_id"]}, {"behavior", c.behavior}});
    auto result = kind(t, "tool_result", answered);
    EXPECT_EQ(result["is_error"], !c.ran) << result.dump();
    status(t, "idle", answered);
    EXPECT_EQ(fs::exists(work_ / "tw-tool-marker"), c.ran);
  }

  // Cancel while the permission prompt is open: the prompt is answered "cancelled" and the
  // turn ends within the grace time, without a kill.
  const int64_t cancelled = new_task("kimi");
  mark = seen_.size();
  send(cancelled, "please RUN_TOOL");
  auto req = kind(cancelled, "permission_request", mark);
  auto before = starts();
  ASSERT_EQ(before.size(), 4u) << "one process per task";
  auto t0 = std::chrono::steady_clock::now();
  ok("interrupt_task", {{"taskId", cancelled}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  status(cancelled, "idle", mark, 5s);
  EXPECT_EQ(kind(cancelled, "interaction_resolved", mark)["request_id"], req["request_id"]);
  EXPECT_TRUE(testkit::process_alive(std::stoi(before.back())));

  // Second sends on the same processes: the first task's and the cancelled one's.
  for (int64_t t : {task, cancelled}) {
    mark = seen_.size();
    send(t, "hello again");
    status(t, "idle", mark);
    EXPECT_FALSE(text_since(t, mark).empty());
  }
  EXPECT_EQ(starts().size(), 4u);
}

// claude-code-acp offers no session configuration options: a live mode change is not
// applied, so the task gives its agent up and the next send starts one that loads the
// session.
TEST_F(AcpRealAgentTest, KimiModeChangeNotOfferedRestartsTheAgent) {
  const int64_t task = new_task("kimi");
  size_t mark = seen_.size();
  send(task, "hello");
  status(task, "idle", mark);
  ASSERT_EQ(starts().size(), 1u);
  ok("update_task_kimi_mode", {{"taskId", task}, {"mode", "plan"}});
  EXPECT_TRUE(testkit::gone_within(std::stoi(starts()[0]), 10s));
  mark = seen_.size();
  send(task, "hello again");
  status(task, "idle", mark);
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_FALSE(text_since(task, mark).empty());
}

TEST_F(AcpRealAgentTest, HermesPlainTurn) {
  const int64_t task = new_task("hermes");
  size_t mark = seen_.size();
  send(task, "hello");
  status(task, "idle", mark);
  EXPECT_EQ(text_since(task, mark), "Hello from the fake model.");
}

// `opencode acp` on the fake Chat Completions provider: an agent that offers session
// configuration options (model, mode) and reports usage with its prompt results.
class AcpOpencodeTest : public AcpRealAgentTest {
 protected:
  fs::path agent() const override { return peer_opencode(); }
  std::string wrapper_name() const override { return "opencode-acp-wrapper"; }
  std::string fake_api() const override { return "fake_openai_chat.py"; }
  void add_env(std::map<std::string, std::string>& env, const std::string& api) const override {
    Json config = {{"model", "fake/fake-model"},
                   {"provider",
                    {{"fake",
                      {{"npm", "@ai-sdk/openai-compatible"},
                       {"name", "Fake"},
                       {"options", {{"baseURL", api + "/v1"}, {"apiKey", "sk-fake"}}},
                       {"models", {{"fake-model", {{"name", "fake-model"}}}}}}}}}};
    env["OPENCODE_CONFIG_CONTENT"] = config.dump();
    env["OPENCODE_DISABLE_MODELS_FETCH"] = "1";
    env["OPENCODE_DISABLE_AUTOUPDATE"] = "1";
    env["XDG_CACHE_HOME"] = (root_ / "cache").string();
    env["TW_OPENCODE_PEER"] = agent().string();
  }
};

TEST_F(AcpOpencodeTest, KimiTurnAndLiveModeThenRefusedValueRestarts) {
  const int64_t task = new_task("kimi");
  size_t mark = seen_.size();
  send(task, "hello");
  status(task, "idle", mark);
  EXPECT_EQ(text_since(task, mark), "Hello from the fake model.");
  Json options = ok("get_kimi_config_options", {{"taskId", task}});
  ASSERT_TRUE(options.is_array()) << options.dump();

  // A mode the session offers is set on the live agent: no new process.
  ok("update_task_kimi_mode", {{"taskId", task}, {"mode", "plan"}});
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_TRUE(testkit::process_alive(std::stoi(starts()[0])));
  // One it refuses stops the agent; the next send starts a new one that loads the session.
  ok("update_task_kimi_mode", {{"taskId", task}, {"mode", "no-such-mode"}});
  EXPECT_TRUE(testkit::gone_within(std::stoi(starts()[0]), 10s));
  mark = seen_.size();
  send(task, "hello");
  status(task, "idle", mark);
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(AcpOpencodeTest, HermesUsageFromThePromptResult) {
  const int64_t task = new_task("hermes");
  size_t mark = seen_.size();
  send(task, "hello");
  auto usage = kind(task, "usage", mark);
  EXPECT_GT(usage["usage"].value("output_tokens", 0), 0) << usage.dump();
  status(task, "idle", mark);
}

}  // namespace
}  // namespace tw::testing
