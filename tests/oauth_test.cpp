// Provider logins through the real program: the pinned real Claude Code and Codex CLIs
// answer status and logout offline in the test's home (nobody is logged in there), and
// fake CLIs stand in for the sign-ins themselves: a device-code login whose URL reaches
// the browser opener, a wait-style login, and a login that never ends until cancelled.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>

#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class OAuthE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(root_.path() / "home" / ".codex");
    script("xdg-open", "echo \"$1\" >> '" + (root_.path() / "opened").string() + "'");
    program_.emplace(root_.path(), std::vector<std::string>{},
                     std::map<std::string, std::string>{
                         {"PATH", bin_.string() + ":" + std::string(std::getenv("PATH"))},
                         {"CODEX_HOME", (root_.path() / "home" / ".codex").string()},
                         {"KIMI_CODE_HOME", (root_.path() / "home" / ".kimi-code").string()},
                         {"HTTPS_PROXY", "http://127.0.0.1:9"},
                         {"HTTP_PROXY", "http://127.0.0.1:9"},
                         {"NO_PROXY", "127.0.0.1,localhost"}});
    ws_.emplace(program_->port(), options());
  }
  WsClient::Options options() {
    return window_options(*program_);
  }
  fs::path script(const std::string& name, const std::string& body) {
    fs::path exe = bin_ / name;
    testkit::write_file(exe, "#!/bin/sh\n" + body + "\n");
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
  }
  void use_cli(const std::string& kind, const fs::path& exe) {
    Json r = ws_->call("set_cli_path", {{"kind", kind}, {"value", exe.string()}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  }
  Json call(const std::string& cmd, const std::string& id, std::chrono::milliseconds limit = 60s) {
    return ws_->call(cmd, {{"providerId", id}}, limit);
  }
  std::vector<pid_t> pids_in(const fs::path& f) {
    std::vector<pid_t> out;
    std::istringstream in(testkit::read_file(f));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }

  TempDir root_;
  fs::path bin_ = root_.path() / "fakebin";
  std::optional<Program> program_;
  std::optional<WsClient> ws_;
};

TEST_F(OAuthE2eTest, RealClaudeAndCodexReportNobodyLoggedIn) {
  const fs::path peers = fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/.bin";
  if (!fs::exists(peers / "claude") || !fs::exists(peers / "codex")) GTEST_SKIP() << "npm ci in tests/peers";
  use_cli("claude", peers / "claude");
  use_cli("codex", peers / "codex");
  for (const char* id : {"claude-oauth", "codex-oauth"}) {
    SCOPED_TRACE(id);
    Json r = call("provider_oauth_status", id);
    EXPECT_EQ(r.value("ok", Json()), Json({{"loggedIn", false}, {"detail", nullptr}})) << r.dump();
    r = call("provider_oauth_logout", id);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["ok"], true) << r.dump();  // logging out of nothing succeeds
  }
}

TEST_F(OAuthE2eTest, LoginsInBothStylesAndCancel) {
  // Device code: the first URL goes to the browser opener.
  use_cli("kimi", script("kimi", "echo 'Visit https://auth.kimi.example/device?code=XY12 to sign in.'\n"
                                 "echo 'or https://other.example/ignored'\nexit 0"));
  Json r = call("provider_oauth_login", "kimi-oauth");
  EXPECT_EQ(r.value("ok", Json()), Json({{"ok", true}, {"message", nullptr}})) << r.dump();
  EXPECT_TRUE(testkit::eventually(
      [&] { return testkit::read_file(root_.path() / "opened") == "https://auth.kimi.example/device?code=XY12\n"; },
      5s));

  // Wait style that fails: the tail of its standard error is the message.
  use_cli("claude", script("claude", "echo 'step 1' >&2; echo 'OAuth error: denied' >&2; exit 2"));
  r = call("provider_oauth_login", "claude-oauth");
  EXPECT_EQ(r.value("ok", Json()), Json({{"ok", false}, {"message", "step 1\nOAuth error: denied"}})) << r.dump();

  // A login that never ends: a second one is refused, cancel ends the whole tree.
  const fs::path pids = root_.path() / "codex.pids";
  use_cli("codex", script("codex", "sleep 600 & echo $! >> '" + pids.string() + "'\necho $$ >> '" + pids.string() +
                                       "'\nwait"));
  WsClient login_ws(program_->port(), options());
  auto pending = std::async(std::launch::async, [&] {
    return login_ws.call("provider_oauth_login", {{"providerId", "codex-oauth"}}, 60s);
  });
  ASSERT_TRUE(testkit::eventually([&] { return pids_in(pids).size() == 2; }));
  EXPECT_EQ(call("provider_oauth_login", "codex-oauth").value("err", ""), "invalid input: 登录已在进行中");
  // A cancel that comes before the program recorded the CLI's pid ends nothing; ask again
  // until the login answers.
  for (int i = 0; i < 100 && pending.wait_for(0s) != std::future_status::ready; ++i) {
    EXPECT_EQ(call("provider_oauth_login_cancel", "codex-oauth").value("ok", Json(1)), Json());
    pending.wait_for(200ms);
  }
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  Json answer = pending.get();
  EXPECT_EQ(answer.value("ok", Json()).value("ok", true), false) << answer.dump();
  for (pid_t p : pids_in(pids)) {
    EXPECT_TRUE(testkit::gone_within(p)) << "pid " << p << " still in the process table";
  }
  use_cli("codex", script("codex", "exit 0"));
  EXPECT_EQ(call("provider_oauth_login", "codex-oauth").value("ok", Json()), Json({{"ok", true}, {"message", nullptr}}));
}

TEST_F(OAuthE2eTest, KimiStatusAndLogoutFromItsFiles) {
  const fs::path file = root_.path() / "home" / ".kimi-code" / "oauth" / "kimi-code.json";
  testkit::write_file(file, R"({"refresh_token":"r","access_token":"h.eyJzdWIiOiJ1c2VyLTQyIiwibiI6MX0.sig"})");
  EXPECT_EQ(call("provider_oauth_status", "kimi-oauth").value("ok", Json()),
            Json({{"loggedIn", true}, {"detail", "user-42"}}));
  EXPECT_EQ(call("provider_oauth_logout", "kimi-oauth").value("ok", Json()), Json({{"ok", true}, {"message", nullptr}}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(call("provider_oauth_status", "kimi-oauth").value("ok", Json()),
            Json({{"loggedIn", false}, {"detail", nullptr}}));
}


TEST_F(OAuthE2eTest, UsageOfTheThreeRows) {
  use_cli("claude", script("claude", "printf '%s\\n' '{\"result\":\"Current session: 23% used\\nCurrent week (all models): 41% used\"}'"));
  use_cli("kimi", script("kimi", "echo '{\"role\":\"assistant\",\"content\":\"25% then 60%\"}'"));
  Json claude = call("provider_oauth_usage", "claude-oauth").value("ok", Json());
  EXPECT_EQ(claude["available"], true) << claude.dump();
  EXPECT_EQ(claude["official"], true);
  EXPECT_EQ(claude["session"]["usedPercent"], 23.0);
  EXPECT_EQ(claude["weekWindows"][0]["usedPercent"], 41.0);
  Json kimi = call("provider_oauth_usage", "kimi-oauth").value("ok", Json());
  EXPECT_EQ(kimi["official"], false) << kimi.dump();
  EXPECT_EQ(kimi["session"]["label"], "session");
  EXPECT_EQ(kimi["weekWindows"][0]["usedPercent"], 60.0);
  // The experimental Codex query is off by default: unavailable, nothing run.
  EXPECT_EQ(call("provider_oauth_usage", "codex-oauth").value("ok", Json()),
            Json({{"available", false}, {"official", false}, {"session", nullptr}, {"weekWindows", Json::array()}}));

  // Switched on, with a Codex login, it asks the account endpoint (a loopback stand-in
  // whose origin is the setting, written here by a second SQLite connection; it answers
  // one request and exits).
  const fs::path log = root_.path() / "usage.log";
  testkit::write_file(root_.path() / "usage.py", R"PY(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        open(sys.argv[1], 'a').write(self.path + ' ' + self.headers.get('Authorization', '') + '\n')
        body = json.dumps({'rate_limit': {'primary_window': {'used_percent': 12.5, 'limit_window_seconds': 18000},
                                          'secondary_window': {'used_percent': 70, 'limit_window_seconds': 604800}}}).encode()
        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers(); self.wfile.write(body)
s = http.server.HTTPServer(('127.0.0.1', 0), H)
s.timeout = 30
print(s.server_address[1], flush=True)
s.handle_request()  # one query, then gone (or gone after 30 s without one)
)PY");
  FILE* server = ::popen(("exec python3 '" + (root_.path() / "usage.py").string() + "' '" + log.string() + "'").c_str(), "r");
  ASSERT_NE(server, nullptr);
  int port = 0;
  ASSERT_EQ(std::fscanf(server, "%d", &port), 1);
  testkit::write_file(root_.path() / "home" / ".codex" / "auth.json",
                      R"({"tokens":{"access_token":"at-9","account_id":"acc-9"}})");
  ASSERT_TRUE(ws_->call("set_codex_usage_experimental", {{"enabled", true}}).contains("ok"));
  fs::path db;
  for (const auto& e : fs::recursive_directory_iterator(root_.path()))
    if (e.path().filename() == "tarnwheel.db") db = e.path();
  ASSERT_FALSE(db.empty());
  const std::string sql = "INSERT OR REPLACE INTO app_settings(key, value) VALUES('codex_usage_base_url', "
                          "'http://127.0.0.1:" + std::to_string(port) + "')";
  ASSERT_EQ(std::system(("sqlite3 -cmd '.timeout 5000' '" + db.string() + "' \"" + sql + "\"").c_str()), 0);
  Json codex = call("provider_oauth_usage", "codex-oauth").value("ok", Json());
  EXPECT_EQ(codex["available"], true) << codex.dump();
  EXPECT_EQ(codex["session"]["usedPercent"], 12.5);
  EXPECT_EQ(codex["weekWindows"][0]["usedPercent"], 70.0);
  EXPECT_EQ(testkit::read_file(log), "/backend-api/wham/usage Bearer at-9\n");
  ::pclose(server);
  EXPECT_EQ(call("provider_oauth_usage", "qoder-oauth").value("err", ""), "invalid input: 非 OAuth 原生供应商: qoder-oauth");
}


TEST_F(OAuthE2eTest, ALoginLeftOpenEndsWithTheProgram) {
  // A device-code login the user never finishes: when TarnWheel dies (even by SIGKILL)
  // the CLI and what it started go with it.
  const fs::path pids = root_.path() / "qoder.pids";
  use_cli("qoder", script("qodercli", "echo 'open https://qoder.example/device/ABCD'\nsleep 600 & echo $! >> '" +
                                          pids.string() + "'\necho $$ >> '" + pids.string() + "'\nwait"));
  WsClient login_ws(program_->port(), options());
  login_ws.send_text(R"({"id":1,"cmd":"provider_oauth_login","args":{"providerId":"qoder-oauth"}})");
  ASSERT_TRUE(testkit::eventually([&] { return pids_in(pids).size() == 2; }));
  ASSERT_EQ(::kill(program_->pid(), SIGKILL), 0);
  program_->wait_for_exit(10s);
  for (pid_t p : pids_in(pids)) EXPECT_TRUE(testkit::gone_within(p, 10s)) << "pid " << p << " outlived TarnWheel";
}

}  // namespace
}  // namespace tw::testing
