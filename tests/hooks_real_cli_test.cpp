// Hook groups as the real Claude Code CLI runs them: a UserPromptSubmit command group made
// with create_hook_group runs on the next `claude -p` (it touches a marker file), and after
// delete_hook_group it does not. The CLI talks to a loopback fake of the Messages API.
// Skipped without tests/peers' node_modules (scripts/setup installs them).
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/agent_task.h"
#include "support/fake_model.h"
#include "support/program.h"
#include "support/real_claude.h"
#include "support/real_cli.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(HooksRealCliTest, ClaudeRunsTheGroupWeWroteAndStopsAfterTheDelete) {
  const fs::path cli = real_cli("claude");
  if (cli.empty()) GTEST_SKIP() << kPeersMissing;
  TempDir root;
  const fs::path project = root.path() / "project";
  const fs::path marker = root.path() / "hook-ran";
  fs::create_directories(project);
  fs::create_directories(root.path() / "tmp");
  Program program(root.path());
  WsClient::Options o;
  o.query_token = program.token();
  o.origin = "http://127.0.0.1:" + std::to_string(program.port());
  WsClient ws(program.port(), o);
  testkit::FakeModel api(root.path() / "api.log");

  auto run_claude = [&] {
    auto r = platform::run_to_completion(real_claude_print(cli, "hello there", project, root.path(), api), 120s);
    EXPECT_FALSE(r.timed_out);
    return r;
  };

  Json group = {{"event", "UserPromptSubmit"},
                {"actions", Json::array({{{"type", "command"}, {"command", "touch " + marker.string()}}})}};
  Json made = ws.call("create_hook_group", {{"workspaceId", nullptr}, {"scope", "user"}, {"cli", "claude"}, {"group", group}}, 30s);
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  auto first = run_claude();
  EXPECT_TRUE(fs::exists(marker)) << "the hook did not run: " << first.out.substr(0, 2000) << first.err.substr(0, 2000);

  fs::remove(marker);
  Json gone = ws.call("delete_hook_group",
                      {{"workspaceId", nullptr}, {"scope", "user"}, {"cli", "claude"}, {"id", made["ok"]["id"]}}, 30s);
  ASSERT_TRUE(gone.contains("ok")) << gone.dump();
  run_claude();
  EXPECT_FALSE(fs::exists(marker)) << "the deleted hook still ran";
}

// A plugin from a local marketplace, installed by the real CLI, lists its hooks read-only
// under its name after the user's own groups.
TEST(HooksRealCliTest, AnInstalledPluginsHooksListReadOnly) {
  if (real_cli("claude").empty()) GTEST_SKIP() << kPeersMissing;
  const fs::path bin = real_cli("claude").parent_path();
  TempDir root;
  const fs::path market = root.path() / "market";
  testkit::write_file(market / ".claude-plugin" / "marketplace.json",
                      R"({"name":"market","owner":{"name":"t"},"plugins":[{"name":"fmt","source":"./plugins/fmt","description":"d"}]})");
  testkit::write_file(market / "plugins" / "fmt" / ".claude-plugin" / "plugin.json", R"({"name":"fmt","version":"1.0.0","description":"d"})");
  testkit::write_file(market / "plugins" / "fmt" / "hooks" / "hooks.json",
                      R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo fmt"}]}]}})");
  std::map<std::string, std::string> env = quiet_cli_env();
  env.insert({{"PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
              {"ANTHROPIC_API_KEY", "sk-tarnwheel-test"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}, {"NO_PROXY", "127.0.0.1,localhost"}});
  auto claude = [&](std::vector<std::string> args) {
    platform::SpawnOptions s = real_cli_run(bin / "claude", root.path(), std::move(args), root.path());
    for (const auto& [k, v] : env) s.env.set(k, v);
    auto r = platform::run_to_completion(s, 120s);
    EXPECT_TRUE(r.status.success()) << r.out << r.err;
  };
  claude({"plugin", "marketplace", "add", market.string()});
  claude({"plugin", "install", "fmt@market"});

  Program program(root.path(), {}, env);
  WsClient::Options o;
  o.query_token = program.token();
  o.origin = "http://127.0.0.1:" + std::to_string(program.port());
  WsClient ws(program.port(), o);
  Json own = {{"event", "Stop"}, {"actions", Json::array({{{"type", "command"}, {"command", "echo mine"}}})}};
  ASSERT_TRUE(ws.call("create_hook_group", {{"workspaceId", nullptr}, {"scope", "user"}, {"cli", "claude"}, {"group", own}}, 30s).contains("ok"));
  Json listed = ws.call("list_hook_groups", {{"workspaceId", nullptr}, {"cli", "claude"}}, 150s);
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["id"], "user::Stop::0");
  const Json& plugin = listed["ok"][1];
  EXPECT_EQ(plugin["id"], "plugin_fmt::Stop::0");
  EXPECT_EQ(plugin["source"], (Json{{"kind", "plugin"}, {"name", "fmt"}}));
  EXPECT_EQ(plugin["editable"], false);
  EXPECT_EQ(plugin["actions"][0]["command"], "echo fmt");
  // dsh reads the same files, without managed or plugin groups.
  Json dsh = ws.call("list_hook_groups", {{"workspaceId", nullptr}, {"cli", "dsh"}}, 30s);
  EXPECT_EQ(dsh["ok"].size(), 1u) << dsh.dump();
}

}  // namespace
}  // namespace tw::testing
