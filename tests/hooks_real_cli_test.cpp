// Hook groups as the real Claude Code CLI runs them: a UserPromptSubmit command group made
// with create_hook_group runs on the next `claude -p` (it touches a marker file), and after
// delete_hook_group it does not. The CLI talks to a loopback fake of the Messages API.
// Skipped without tests/peers' node_modules (scripts/setup installs them).
#include <gtest/gtest.h>

#include "support/real_claude.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class HooksRealCliTest : public RealClaudeProgramTest {};

TEST_F(HooksRealCliTest, ClaudeRunsTheGroupWeWroteAndStopsAfterTheDelete) {
  const fs::path marker = root_.path() / "hook-ran";
  Json group = {{"event", "UserPromptSubmit"},
                {"actions", Json::array({{{"type", "command"}, {"command", "touch " + marker.string()}}})}};
  Json made = ok("create_hook_group", {{"workspaceId", nullptr}, {"scope", "user"}, {"cli", "claude"}, {"group", group}});
  auto first = claude("hello there");
  EXPECT_TRUE(fs::exists(marker)) << "the hook did not run: " << first.out.substr(0, 2000) << first.err.substr(0, 2000);

  fs::remove(marker);
  ok("delete_hook_group", {{"workspaceId", nullptr}, {"scope", "user"}, {"cli", "claude"}, {"id", made["id"]}});
  claude("hello there");
  EXPECT_FALSE(fs::exists(marker)) << "the deleted hook still ran";
}

// A plugin from a local marketplace, installed by the real CLI, lists its hooks read-only
// under its name after the user's own groups, with claude at the path set in Settings.
TEST(HooksRealCliPluginTest, AnInstalledPluginsHooksListReadOnly) {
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

  // The program finds claude only where Settings say it is, as a user with it installed
  // off PATH has it.
  std::map<std::string, std::string> program_env = env;
  program_env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  Program program(root.path(), {}, program_env);
  auto ws = connect_as_window(program);
  ASSERT_TRUE(ws->call("set_cli_path", {{"kind", "claude"}, {"value", (bin / "claude").string()}}, 30s).contains("ok"));
  Json own = {{"event", "Stop"}, {"actions", Json::array({{{"type", "command"}, {"command", "echo mine"}}})}};
  ASSERT_TRUE(ws->call("create_hook_group", {{"workspaceId", nullptr}, {"scope", "user"}, {"cli", "claude"}, {"group", own}}, 30s).contains("ok"));
  Json listed = ws->call("list_hook_groups", {{"workspaceId", nullptr}, {"cli", "claude"}}, 150s);
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["id"], "user::Stop::0");
  const Json& plugin = listed["ok"][1];
  EXPECT_EQ(plugin["id"], "plugin_fmt::Stop::0");
  EXPECT_EQ(plugin["source"], (Json{{"kind", "plugin"}, {"name", "fmt"}}));
  EXPECT_EQ(plugin["editable"], false);
  EXPECT_EQ(plugin["actions"][0]["command"], "echo fmt");
  // dsh reads the same files, without managed or plugin groups.
  Json dsh = ws->call("list_hook_groups", {{"workspaceId", nullptr}, {"cli", "dsh"}}, 30s);
  EXPECT_EQ(dsh["ok"].size(), 1u) << dsh.dump();
}

}  // namespace
}  // namespace tw::testing
