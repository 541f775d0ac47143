// The login, cancel, logout and status commands against small fake CLIs (shell scripts)
// started as real child processes, with short limits injected in place of the minutes
// the commands normally allow.
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>

#include <future>

#include "dispatch/state.h"
#include "drivers/claude/login.h"
#include "drivers/codex/login.h"
#include "drivers/codex/subscription_usage.h"
#include "drivers/kimi/login.h"
#include "features/providers/oauth_login/oauth_login.h"
#include "platform/process.h"
#include "store/providers.h"
#include "store/settings.h"
#include "support/family_rows.h"
#include "support/testkit.h"

namespace tw::oauth_login {
namespace {

// The program's start registers the families' CLI rows; these commands name a CLI by them.
[[maybe_unused]] const bool kFamilies = (testkit::register_family_cli_rows(), true);

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class OAuthCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = testkit::open_state(dir_ / "data");
    runner_.app().manage(st_);
    auto limits = std::make_shared<OAuthLimits>();
    limits->wait_login = 1500ms;
    limits->device_login = 1500ms;
    limits->logout = 1500ms;
    limits->status = 1500ms;
    limits->usage = 1500ms;
    limits->account_usage = 1500ms;
    runner_.app().manage(limits);
    auto& logins = driver::login_families(runner_.app());
    logins.add(store::CliKind::kClaude, claude::make_claude_login());
    logins.add(store::CliKind::kQoder, claude::make_qoder_login());
    logins.add(store::CliKind::kCodex, codex::make_login());
    logins.add(store::CliKind::kKimi, kimi::make_login());
    register_commands(runner_.dispatcher());
    fs::create_directories(bin_);
    // The browser opener the device-code login calls records what it was given.
    script("xdg-open", "echo \"$1\" >> '" + (dir_ / "opened").string() + "'");
  }

  // A fake CLI: records its arguments and environment, then runs `body`.
  void fake(store::CliKind kind, const std::string& body) {
    std::string name = std::string(store::to_wire(kind));
    fs::path exe = script(name, "echo \"$@\" > '" + (dir_ / (name + ".args")).string() + "'\nenv > '" +
                                    (dir_ / (name + ".env")).string() + "'\n" + body);
    auto c = st_->db->lock();
    store::set_cli_path(*c, kind, exe.string());
  }
  fs::path script(const std::string& name, const std::string& body) {
    fs::path exe = bin_ / name;
    testkit::write_file(exe, "#!/bin/sh\n" + body + "\n");
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
  }
  Json login(const std::string& id) { return runner_.ok("provider_oauth_login", {{"providerId", id}}); }
  uint32_t login_pid(const std::string& id) {
    std::lock_guard lock(st_->oauth_logins.mu);
    auto it = st_->oauth_logins.map.find(id);
    return it == st_->oauth_logins.map.end() ? 0 : it->second;
  }
  bool slot_taken(const std::string& id) {
    std::lock_guard lock(st_->oauth_logins.mu);
    return st_->oauth_logins.map.count(id) > 0;
  }
  std::vector<pid_t> pids_in(const fs::path& f) {
    std::vector<pid_t> out;
    std::istringstream in(testkit::read_file(f));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // Shell lines that leave a sleeping grandchild and record both pids in `file`.
  std::string hang(const fs::path& file) {
    return "sleep 300 & echo $! >> '" + file.string() + "'\necho $$ >> '" + file.string() + "'\nwait";
  }

  testkit::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  testkit::ScopedEnv path_{"PATH", bin_.string() + ":" + std::string(std::getenv("PATH"))};
  testkit::ScopedEnv kimi_home_{"KIMI_CODE_HOME", (dir_ / "kimi").string()};
  testkit::ScopedEnv proxy_{"HTTPS_PROXY", std::nullopt};
  testkit::ScopedEnv proxy2_{"https_proxy", std::nullopt};
  testkit::ScopedEnv proxy3_{"HTTP_PROXY", std::nullopt};
  testkit::ScopedEnv proxy4_{"http_proxy", std::nullopt};
  std::shared_ptr<state::AppState> st_;
  testkit::NullSink sink_;
  testkit::CommandRunner runner_{sink_};
};

TEST_F(OAuthCommandsTest, WaitStyleLoginOutcomes) {
  struct Case {
    const char* name;
    std::string id;
    store::CliKind kind;
    std::string body;
    Json answer;
  };
  const Case cases[] = {
      {"claude signs in", "claude-oauth", store::CliKind::kClaude, "exit 0", {{"ok", true}, {"message", nullptr}}},
      {"codex fails with a long stderr", "codex-oauth", store::CliKind::kCodex,
       "printf 'a\\nb\\n\\033[31mc\\033[0m\\n\\n d \\ne\\n' >&2; exit 3", {{"ok", false}, {"message", "c\nd\ne"}}},
      {"fails with an empty stderr", "codex-oauth", store::CliKind::kCodex, "echo out; exit 1",
       {{"ok", false}, {"message", nullptr}}},
      {"stderr without a line end and invalid bytes", "claude-oauth", store::CliKind::kClaude,
       "printf 'bad \\377 byte' >&2; exit 1", {{"ok", false}, {"message", "bad \uFFFD byte"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake(c.kind, c.body);
    EXPECT_EQ(login(c.id), c.answer);
    EXPECT_FALSE(slot_taken(c.id));
  }
  EXPECT_EQ(testkit::read_file(dir_ / "claude.args"), "auth login\n");
  std::string env = testkit::read_file(dir_ / "claude.env");
  EXPECT_NE(env.find("DISABLE_AUTOUPDATER=1\n"), std::string::npos);
  EXPECT_NE(env.find("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n"), std::string::npos);
  EXPECT_EQ(testkit::read_file(dir_ / "codex.args"), "login\n");
}

TEST_F(OAuthCommandsTest, OneLoginPerProviderAndCancelEndsIt) {
  const fs::path pids = dir_ / "codex.pids";
  fake(store::CliKind::kCodex, hang(pids));
  {
    auto limits = runner_.app().try_state<OAuthLimits>();
    limits->wait_login = 60s;
  }
  // Cancel with nothing running does nothing.
  EXPECT_EQ(runner_.ok("provider_oauth_login_cancel", {{"providerId", "codex-oauth"}}), Json());
  auto first = std::async(std::launch::async, [&] { return runner_.call("provider_oauth_login", {{"providerId", "codex-oauth"}}); });
  ASSERT_TRUE(testkit::eventually([&] { return login_pid("codex-oauth") != 0 && pids_in(pids).size() == 2; }));
  EXPECT_EQ(runner_.err("provider_oauth_login", {{"providerId", "codex-oauth"}}), "invalid input: 登录已在进行中");
  EXPECT_NE(login_pid("codex-oauth"), 0u);  // the running login keeps its slot
  EXPECT_EQ(runner_.ok("provider_oauth_login_cancel", {{"providerId", "codex-oauth"}}), Json());
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  testkit::Answer a = first.get();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value["ok"], false);
  for (pid_t p : pids_in(pids)) EXPECT_TRUE(testkit::gone_within(p)) << p;
  EXPECT_FALSE(slot_taken("codex-oauth"));
  fake(store::CliKind::kCodex, "exit 0");
  EXPECT_EQ(login("codex-oauth")["ok"], true);
}

TEST_F(OAuthCommandsTest, LimitsKillTheWholeGroup) {
  struct Case {
    const char* name;
    std::string cmd, id;
    store::CliKind kind;
    std::string error;
  };
  const Case cases[] = {
      {"wait-style login", "provider_oauth_login", "claude-oauth", store::CliKind::kClaude,
       "internal: 登录超时(5 分钟),已终止"},
      {"device-code login", "provider_oauth_login", "qoder-oauth", store::CliKind::kQoder,
       "internal: Qoder CLI 登录超时,已终止"},
      {"logout", "provider_oauth_logout", "codex-oauth", store::CliKind::kCodex, "internal: 登出超时"},
      {"status", "provider_oauth_status", "claude-oauth", store::CliKind::kClaude, "internal: 查询登录状态超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pids = dir_ / (std::string(c.name) + ".pids");
    fake(c.kind, "echo 'https://device.example/code=1'\n" + hang(pids));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runner_.err(c.cmd, {{"providerId", c.id}}), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    auto p = pids_in(pids);
    EXPECT_EQ(p.size(), 2u);
    for (pid_t pid : p) EXPECT_TRUE(testkit::gone_within(pid)) << pid;
    EXPECT_FALSE(slot_taken(c.id));
  }
}

TEST_F(OAuthCommandsTest, DeviceCodeLogins) {
  struct Case {
    const char* name;
    std::string id;
    store::CliKind kind;
    std::string body;
    Json answer;
    std::string opened;
  };
  const Case cases[] = {
      {"first url opened once", "kimi-oauth", store::CliKind::kKimi,
       "printf 'Welcome\\n\\377\\376 not utf-8\\nOpen (https://auth.example/device?c=1), then https://x.example/2\\n'\n"
       "echo 'again https://auth.example/other-url'\nexit 0",
       {{"ok", true}, {"message", nullptr}}, "https://auth.example/device?c=1\n"},
      {"no url, nothing on stderr", "qoder-oauth", store::CliKind::kQoder, "echo 'no link'; exit 4",
       {{"ok", false}, {"message", "设备码登录失败,请重试"}}, ""},
      {"failure after the url", "qoder-oauth", store::CliKind::kQoder,
       "printf 'https://qoder.example/device' ; echo 'denied' >&2; exit 1", {{"ok", false}, {"message", "denied"}},
       "https://qoder.example/device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "opened");
    fake(c.kind, c.body);
    EXPECT_EQ(login(c.id), c.answer);
    EXPECT_TRUE(testkit::eventually([&] { return testkit::read_file(dir_ / "opened") == c.opened; }, 3s))
        << testkit::read_file(dir_ / "opened");
  }
  EXPECT_EQ(testkit::read_file(dir_ / "kimi.args"), "login\n");
}

TEST_F(OAuthCommandsTest, LogoutAndStatus) {
  fake(store::CliKind::kClaude,
       "if [ \"$1 $2\" = 'auth logout' ]; then echo '  ' >&2; echo 'Logged out, bye' >&2; exit 0; fi\n"
       "echo 'Claude Code banner'; echo '{\"loggedIn\": true, \"email\": \"me@example.com\"}'");
  EXPECT_EQ(runner_.ok("provider_oauth_logout", {{"providerId", "claude-oauth"}}),
            Json({{"ok", true}, {"message", "Logged out, bye"}}));
  EXPECT_EQ(runner_.ok("provider_oauth_status", {{"providerId", "claude-oauth"}}),
            Json({{"loggedIn", true}, {"detail", "me@example.com"}}));
  EXPECT_EQ(testkit::read_file(dir_ / "claude.args"), "auth status --json\n");

  fake(store::CliKind::kCodex, "echo 'Logged in using an API key' >&2; exit 0");
  EXPECT_EQ(runner_.ok("provider_oauth_status", {{"providerId", "codex-oauth"}}),
            Json({{"loggedIn", true}, {"detail", "Logged in using an API key"}}));
  fake(store::CliKind::kCodex, "echo 'Not logged in' >&2; exit 1");
  EXPECT_EQ(runner_.ok("provider_oauth_status", {{"providerId", "codex-oauth"}}),
            Json({{"loggedIn", false}, {"detail", nullptr}}));
  EXPECT_EQ(runner_.ok("provider_oauth_logout", {{"providerId", "codex-oauth"}}),
            Json({{"ok", false}, {"message", "Not logged in"}}));

  fake(store::CliKind::kQoder, "echo '{\"logged_in\":true,\"email\":\"q@example.com\"}'");
  EXPECT_EQ(runner_.ok("provider_oauth_status", {{"providerId", "qoder-oauth"}}),
            Json({{"loggedIn", true}, {"detail", "q@example.com"}}));
  // Qoder's seeded logout text is empty.
  EXPECT_EQ(runner_.err("provider_oauth_logout", {{"providerId", "qoder-oauth"}}), "invalid input: 登录命令未配置");
  EXPECT_EQ(runner_.err("provider_oauth_status", {{"providerId", "deepseek"}}),
            "invalid input: 非 OAuth 原生供应商: deepseek");
  EXPECT_EQ(runner_.err("provider_oauth_login", {{"providerId", "deepseek"}}), "invalid input: 登录命令未配置");
  EXPECT_EQ(runner_.err("provider_oauth_login", {{"providerId", "nope"}}), "not found: model provider nope");
  {
    auto c = st_->db->lock();
    store::set_cli_path(*c, store::CliKind::kClaude, (dir_ / "missing-claude").string());
  }
  EXPECT_NE(runner_.err("provider_oauth_status", {{"providerId", "claude-oauth"}}).find("missing-claude"),
            std::string::npos);
}

TEST_F(OAuthCommandsTest, KimiCredentialFiles) {
  const fs::path home = dir_ / "kimi";
  auto files = kimi::kimi_credentials_paths_in(home);
  auto status = [&] { return runner_.ok("provider_oauth_status", {{"providerId", "kimi-oauth"}}); };
  EXPECT_EQ(status(), Json({{"loggedIn", false}, {"detail", nullptr}}));
  EXPECT_EQ(runner_.ok("provider_oauth_logout", {{"providerId", "kimi-oauth"}}), Json({{"ok", true}, {"message", nullptr}}));

  testkit::write_file(files[0], "{broken");
  testkit::write_file(files[1], R"({"refresh_token":"","access_token":"h.eyJzdWIiOiJ4In0.s"})");
  testkit::write_file(files[2], R"({"refresh_token":"r","access_token":"h.eyJzdWIiOiJ1c2VyLTQyIiwibiI6MX0.sig"})");
  EXPECT_EQ(status(), Json({{"loggedIn", true}, {"detail", "user-42"}}));
  testkit::write_file(files[1], R"({"refresh_token":"r","access_token":"no-dot"})");
  EXPECT_EQ(status(), Json({{"loggedIn", true}, {"detail", nullptr}}));
  // A number no double holds makes the first file unreadable, like broken syntax: skipped.
  testkit::write_file(files[0], R"({"refresh_token":"r","expires_at":1e999})");
  EXPECT_EQ(status(), Json({{"loggedIn", true}, {"detail", nullptr}}));

  EXPECT_EQ(runner_.ok("provider_oauth_logout", {{"providerId", "kimi-oauth"}}), Json({{"ok", true}, {"message", nullptr}}));
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(status()["loggedIn"], false);
}

TEST_F(OAuthCommandsTest, RowProxyReachesTheCli) {
  {
    auto c = st_->db->lock();
    store::ModelProvider p = store::load_model_provider(*c, "claude-oauth");
    store::ModelProviderEdit e;
    e.id = p.id;
    e.name = p.name;
    e.models = p.models;
    e.model_context_windows = p.model_context_windows;
    e.proxy_mode = store::ProviderProxyMode::kCustom;
    e.proxy_url = "http://127.0.0.1:3128";
    e.proxy_no_proxy = "a.example, b.example";
    store::update_model_provider(*c, e);
  }
  fake(store::CliKind::kClaude, "exit 0");
  login("claude-oauth");
  std::string env = testkit::read_file(dir_ / "claude.env");
  EXPECT_NE(env.find("HTTPS_PROXY=http://127.0.0.1:3128\n"), std::string::npos) << env;
  EXPECT_NE(env.find("a.example,b.example"), std::string::npos) << env;
}


TEST_F(OAuthCommandsTest, UsageQueries) {
  auto usage = [&](const std::string& id) { return runner_.ok("provider_oauth_usage", {{"providerId", id}}); };
  const Json unavailable = {{"available", false}, {"official", false}, {"session", nullptr}, {"weekWindows", Json::array()}};
  fake(store::CliKind::kClaude,
       "echo 'warming up'\n"
       "printf '%s\\n' '{\"type\":\"result\",\"result\":\"Current session: 23% used\\nCurrent week (all models): 41% used\"}'");
  Json u = usage("claude-oauth");
  EXPECT_EQ(u["official"], true);
  EXPECT_EQ(u["session"]["usedPercent"], 23.0);
  EXPECT_EQ(u["weekWindows"][0]["label"], "all models");
  EXPECT_EQ(testkit::read_file(dir_ / "claude.args"), "-p /usage --output-format json\n");

  fake(store::CliKind::kKimi,
       "echo '{\"role\":\"assistant\",\"content\":\"5h: 25% · week: 60%\"}'");
  u = usage("kimi-oauth");
  EXPECT_EQ(u["official"], false);
  EXPECT_EQ(u["session"]["usedPercent"], 25.0);
  EXPECT_EQ(u["weekWindows"][0]["usedPercent"], 60.0);
  EXPECT_EQ(testkit::read_file(dir_ / "kimi.args"), "-p /usage --output-format stream-json\n");

  // Failures of the query are answers, not errors.
  fake(store::CliKind::kClaude, "echo '{\"result\":\"Current session: 1%\"}'; exit 1");
  EXPECT_EQ(usage("claude-oauth"), unavailable);
  fake(store::CliKind::kKimi, "sleep 300");
  EXPECT_EQ(usage("kimi-oauth"), unavailable);  // past the limit
  EXPECT_EQ(usage("codex-oauth"), unavailable);  // the switch is off
  EXPECT_EQ(runner_.err("provider_oauth_usage", {{"providerId", "qoder-oauth"}}),
            "invalid input: 非 OAuth 原生供应商: qoder-oauth");
}


// A loopback stand-in for the Codex account usage endpoint: answers by path, records the
// headers it saw.
constexpr const char* kUsageServer = R"PY(
import http.server, json, sys, time
log = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        with open(log, 'a') as f:
            f.write(json.dumps({'path': self.path, 'auth': self.headers.get('Authorization'),
                                'account': self.headers.get('chatgpt-account-id'),
                                'agent': self.headers.get('User-Agent')}) + '\n')
        mode = open(log + '.mode').read().strip()
        if mode == 'ok':
            body = json.dumps({'rate_limit': {'primary_window': {'used_percent': 12.5, 'reset_after_seconds': 60, 'limit_window_seconds': 18000},
                                              'secondary_window': {'used_percent': 70, 'limit_window_seconds': 604800}}}).encode()
            self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers(); self.wfile.write(body)
        elif mode == '401':
            self.send_response(401); self.send_header('Content-Length', '0'); self.end_headers()
        elif mode == 'huge':
            self.send_response(200); self.end_headers()
            chunk = b' ' * 65536
            for _ in range(40): self.wfile.write(chunk)
        elif mode == 'slow':
            self.send_response(200); self.end_headers()
            for _ in range(600):
                self.wfile.write(b' '); self.wfile.flush(); time.sleep(0.1)
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

TEST_F(OAuthCommandsTest, CodexAccountUsage) {
  const fs::path log = dir_ / "usage.log";
  testkit::write_file(dir_ / "server.py", kUsageServer);
  testkit::write_file(fs::path(log.string() + ".mode"), "ok");
  platform::SpawnOptions o;
  o.program = "python3";
  o.args = {(dir_ / "server.py").string(), log.string()};
  boost::asio::io_context io;
  auto server = platform::ChildProcess::spawn(o, io.get_executor());
  int port = 0;
  {
    auto out = platform::err_no_stdout(server.stdout_pipe);
    std::string line;
    char ch;
    while (boost::asio::read(out, boost::asio::buffer(&ch, 1)) == 1 && ch != '\n') line += ch;
    port = std::stoi(line);
  }
  {
    auto c = st_->db->lock();
    store::set_setting(*c, codex::kCodexUsageBaseUrlSetting, "http://127.0.0.1:" + std::to_string(port) + "/");
  }
  testkit::ScopedEnv codex_home("CODEX_HOME", (dir_ / "codex").string());
  const Json unavailable = {{"available", false}, {"official", false}, {"session", nullptr}, {"weekWindows", Json::array()}};
  auto usage = [&] { return runner_.ok("provider_oauth_usage", {{"providerId", "codex-oauth"}}); };

  // Off by default, and without a login nothing is asked either.
  EXPECT_EQ(usage(), unavailable);
  {
    auto c = st_->db->lock();
    store::set_codex_usage_experimental(*c, true);
  }
  EXPECT_EQ(usage(), unavailable);
  EXPECT_EQ(testkit::read_file(log), "");

  testkit::write_file(dir_ / "codex" / "auth.json", R"({"tokens":{"access_token":"at-1","account_id":"acc-1"}})");
  Json u = usage();
  EXPECT_EQ(u["available"], true) << u.dump();
  EXPECT_EQ(u["official"], false);
  EXPECT_EQ(u["session"]["usedPercent"], 12.5);
  EXPECT_EQ(u["session"]["windowSeconds"], 18000);
  EXPECT_EQ(u["weekWindows"][0]["label"], "all models");
  auto seen = testkit::read_jsonl(log);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Json({{"path", "/backend-api/wham/usage"}, {"auth", "Bearer at-1"}, {"account", "acc-1"}, {"agent", "codex-cli"}}));

  // Refused, over 1 MiB, or a body that trickles past the limit: unavailable, in time.
  for (const char* mode : {"401", "huge", "slow"}) {
    SCOPED_TRACE(mode);
    testkit::write_file(fs::path(log.string() + ".mode"), mode);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(usage(), unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }

  // A custom proxy on the row carries the request: the endpoint's own address (port 9,
  // nothing listens) is only named to the proxy, which here is the stand-in itself.
  testkit::write_file(fs::path(log.string() + ".mode"), "ok");
  testkit::write_file(log, "");
  {
    auto c = st_->db->lock();
    store::set_setting(*c, codex::kCodexUsageBaseUrlSetting, "http://127.0.0.1:9");
    store::ModelProvider p = store::load_model_provider(*c, "codex-oauth");
    store::ModelProviderEdit e;
    e.id = p.id;
    e.name = p.name;
    e.models = p.models;
    e.model_context_windows = p.model_context_windows;
    e.proxy_mode = store::ProviderProxyMode::kCustom;
    e.proxy_url = "http://127.0.0.1:" + std::to_string(port);
    store::update_model_provider(*c, e);
  }
  EXPECT_EQ(usage()["available"], true);
  seen = testkit::read_jsonl(log);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "http://127.0.0.1:9/backend-api/wham/usage");
  server.kill_tree();
}

}  // namespace
}  // namespace tw::oauth_login
