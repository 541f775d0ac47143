// The plugin commands against the real Claude Code CLI of tests/peers, offline, on a
// marketplace in a local folder: every verb through the WebSocket, with the CLI's own
// settings file and listings checked after each. Skipped without tests/peers' node_modules.
#include <gtest/gtest.h>

#include "support/fake_model.h"
#include "support/program.h"
#include "support/real_cli.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(PluginsRealCliTest, EveryClaudeVerbOnALocalMarketplace) {
  if (real_cli("claude").empty()) GTEST_SKIP() << kPeersMissing;
  const fs::path bin = real_cli("claude").parent_path();
  TempDir root;
  const fs::path market = root.path() / "market";
  const fs::path project = root.path() / "project";
  fs::create_directories(project);
  testkit::write_file(market / ".claude-plugin" / "marketplace.json",
                      R"({"name":"market","owner":{"name":"t"},"plugins":[{"name":"fmt","source":"./plugins/fmt","description":"Formats"}]})");
  testkit::write_file(market / "plugins" / "fmt" / ".claude-plugin" / "plugin.json",
                      R"({"name":"fmt","version":"1.2.0","description":"Formats code"})");
  testkit::write_file(market / "plugins" / "fmt" / "commands" / "fmt.md", "---\ndescription: fmt\n---\nFormat.\n");
  testkit::write_file(market / "plugins" / "fmt" / "agents" / "fixer.md", "---\nname: fixer\ndescription: d\n---\nFix.\n");
  std::map<std::string, std::string> env = quiet_cli_env();
  env.insert({{"PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
              {"ANTHROPIC_API_KEY", "sk-tarnwheel-test"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}, {"NO_PROXY", "127.0.0.1,localhost"}});
  Program program(root.path(), {}, env);
  WsClient ws(program.port(), window_options(program));
  auto ok = [&](const std::string& cmd, const Json& args) { return ws.ok(cmd, args, 150s); };
  const Json wsid = ok("open_workspace", {{"path", project.string()}})["id"];
  const fs::path settings = root.path() / "home" / ".claude" / "settings.json";
  auto enabled_in_settings = [&]() -> Json {
    if (!fs::exists(settings)) return nullptr;
    Json s = Json::parse(testkit::read_file(settings));
    return s.contains("enabledPlugins") && s["enabledPlugins"].contains("fmt@market") ? s["enabledPlugins"]["fmt@market"] : Json();
  };

  EXPECT_TRUE(ok("add_marketplace", {{"source", market.string()}, {"cli", "claude"}}).is_null());
  Json markets = ok("list_marketplaces", {{"cli", "claude"}});
  ASSERT_EQ(markets.size(), 1u) << markets.dump();
  EXPECT_EQ(markets[0]["name"], "market");
  EXPECT_EQ(markets[0]["source"], market.string());
  EXPECT_TRUE(markets[0]["lastUpdated"].is_string()) << "the date comes from known_marketplaces.json: " << markets.dump();

  Json before = ok("list_plugins", {{"workspaceId", wsid}, {"cli", "claude"}});
  ASSERT_EQ(before["available"].size(), 1u) << before.dump();
  EXPECT_EQ(before["available"][0]["pluginId"], "fmt@market");
  EXPECT_EQ(before["available"][0]["marketplace"], "market");

  ok("install_plugin", {{"pluginId", "fmt@market"}, {"scope", "user"}, {"workspaceId", wsid}, {"cli", "claude"}});
  EXPECT_EQ(enabled_in_settings(), true);
  Json after = ok("list_plugins", {{"workspaceId", wsid}, {"cli", "claude"}});
  Json mine;
  for (const auto& p : after["installed"]) {
    if (p["id"] == "fmt@market") mine = p;
  }
  ASSERT_FALSE(mine.is_null()) << after.dump();
  EXPECT_EQ(mine["name"], "fmt");
  EXPECT_EQ(mine["marketplace"], "market");
  EXPECT_EQ(mine["scope"], "user");
  EXPECT_EQ(mine["enabled"], true);
  EXPECT_EQ(mine["description"], "Formats code");
  EXPECT_EQ(mine["components"], (Json{"command", "agent"}));

  ok("set_plugin_enabled", {{"pluginId", "fmt@market"}, {"enabled", false}, {"scope", "user"}, {"workspaceId", wsid}, {"cli", "claude"}});
  EXPECT_EQ(enabled_in_settings(), false);
  ok("set_plugin_enabled", {{"pluginId", "fmt@market"}, {"enabled", true}, {"scope", "user"}, {"workspaceId", wsid}, {"cli", "claude"}});
  EXPECT_EQ(enabled_in_settings(), true);

  ok("uninstall_plugin", {{"pluginId", "fmt@market"}, {"scope", "user"}, {"workspaceId", wsid}, {"cli", "claude"}});
  EXPECT_TRUE(enabled_in_settings().is_null()) << testkit::read_file(settings);
  Json gone = ok("list_plugins", {{"workspaceId", wsid}, {"cli", "claude"}});
  for (const auto& p : gone["installed"]) EXPECT_NE(p["id"], "fmt@market");

  ok("remove_marketplace", {{"name", "market"}, {"cli", "claude"}});
  EXPECT_EQ(ok("list_marketplaces", {{"cli", "claude"}}), Json::array());
}

}  // namespace
}  // namespace tw::testing
