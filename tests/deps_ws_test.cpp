// Dependency installs through the real program over its WebSocket, against loopback
// stand-ins of the script and release hosts: failed script downloads end as failures with
// curl's reason, a stalled release download frees its dependency for a retry, and the
// pinned pi shows its version in dep_list.
#include <gtest/gtest.h>

#include "platform/folders.h"
#include "support/file_server.h"
#include "support/program.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class DepsWsTest : public ::testing::Test {
 protected:
  void start(Json deployment, std::map<std::string, std::string> env = {}) {
    testkit::write_file(root_.path() / "config" / "com.tarnwheel.desktop" / "deployment.json", deployment.dump());
    program_ = std::make_unique<Program>(root_.path(), std::vector<std::string>{}, std::move(env));
    ws_ = std::make_unique<WsClient>(program_->port(), window_options(*program_));
  }
  Json ok(const std::string& cmd, const Json& args, std::chrono::seconds timeout = 30s) {
    return ws_->ok(cmd, args, timeout);
  }
  // The events of one install, up to its "done" or "failed".
  std::vector<Json> install_events(const std::string& id, std::chrono::seconds limit) {
    std::vector<Json> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = ws_->next_event(1s);
      if (!e || e->value("event", "") != "dep/install/" + id) continue;
      out.push_back((*e)["payload"]);
      const std::string phase = out.back().value("phase", "");
      if (phase == "done" || phase == "failed") break;
    }
    return out;
  }
  Json row_of(const Json& list, const std::string& id) {
    for (const auto& r : list) {
      if (r.value("id", "") == id) return r;
    }
    return Json();
  }

  testkit::FileServer server_;
  TempDir root_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<WsClient> ws_;
};

TEST_F(DepsWsTest, ScriptInstallsWithAFailingDownloadEndAsFailed) {
  // A port freed by a server of ours could be taken by a test running beside this one;
  // nothing listens on port 1.
  const int closed_port = 1;
  // Nothing is served at the scripts' paths: every fetch is a 404.
  start({{"installScripts",
          {{"bun", server_.url("")}, {"pnpm", "http://127.0.0.1:" + std::to_string(closed_port)}}}});
  struct Case {
    const char* id;
    const char* reason;
  };
  for (const Case& c : {Case{"bun", "curl: (22) The requested URL returned error: 404"},
                        Case{"pnpm", "curl: (7) Failed to connect to 127.0.0.1"}}) {
    SCOPED_TRACE(c.id);
    Json answer = ok("dep_install", {{"id", c.id}}, 120s);
    EXPECT_EQ(answer, Json(nullptr));
    auto events = install_events(c.id, 60s);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("phase", ""), "failed") << events.back().dump();
    EXPECT_NE(events.back().value("error", "").find(c.reason), std::string::npos) << events.back().dump();
    Json row = ok("dep_recheck", {{"id", c.id}});
    EXPECT_EQ(row["installed"], false) << row.dump();
  }
}

// The release asset's host answers and then sends nothing: the install fails after the
// silence limit, well inside a minute, and the next attempt is accepted.
TEST_F(DepsWsTest, AStalledReleaseDownloadFailsAndCanBeRetried) {
  const std::string asset = "codex-x86_64-unknown-linux-musl.tar.gz";
  Json listing = {{"assets", {{{"name", asset}, {"digest", "sha256:" + std::string(64, 'a')}}}}};
  server_.set("/api/repos/openai/codex/releases/latest", {.body = listing.dump()});
  server_.set("/dl/openai/codex/releases/latest/download/" + asset,
              {.body = "partial", .framing = testkit::FileServer::Framing::kShortOfLength, .announced = 1 << 20, .stall = true});
  start({{"githubApiBase", server_.url("/api")},
         {"githubDownloadBase", server_.url("/dl")},
         {"releaseAssets", {{"codex", {{"x86_64", {{"asset", asset}, {"member", "codex"}}},
                                       {"aarch64", {{"asset", asset}, {"member", "codex"}}}}}}}});
  ok("dep_install_source_set", {{"id", "codex"}, {"source", {{"mode", "githubDirect"}, {"mirrorPrefix", nullptr}}}});
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto began = std::chrono::steady_clock::now();
    Json r = ws_->call("dep_install", {{"id", "codex"}}, 90s);
    ASSERT_TRUE(r.contains("ok")) << "a retry after the failure is accepted: " << r.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    auto events = install_events("codex", 10s);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("phase", ""), "failed");
    EXPECT_EQ(events.back().value("error", ""), "读取响应失败: 30 秒未收到数据") << events.back().dump();
  }
}

TEST_F(DepsWsTest, DepListShowsThePinnedPiWithItsVersion) {
  const fs::path bin = fs::path(TW_SOURCE_DIR) / "tests" / "peers" / "node_modules" / ".bin";
  if (!fs::exists(bin / "pi")) GTEST_SKIP() << "tests/peers has no pi";
  start(Json::object(), {{"PATH", bin.string() + ":" + platform::env_var("PATH").value_or("/usr/bin:/bin")}});
  Json pi = row_of(ok("dep_list", Json::object(), 60s), "pi");
  EXPECT_EQ(pi["installed"], true) << pi.dump();
  EXPECT_EQ(pi["version"], "0.73.1") << pi.dump();
}

}  // namespace
}  // namespace tw::testing
