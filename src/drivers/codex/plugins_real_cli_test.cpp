// The Codex extras against the real Codex CLI (tests/peers, pinned in its package.json):
// it must read the MCP servers and plugin switches we write, and its plugin commands'
// output must feed our listings. Offline: its proxy is a closed loopback port. Its home
// sits outside the system temporary folder, where Codex would not install its helpers.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "drivers/codex/codex.h"
#include "platform/process.h"
#include "support/testkit.h"

namespace tw::codex {
namespace {

const fs::path kPeers = fs::path(TW_SOURCE_DIR) / "tests" / "peers";

class RealCodexExtrasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_ = kPeers / "node_modules" / ".bin" / "codex";
    if (!fs::exists(cli_)) GTEST_SKIP() << "tests/peers/node_modules is missing (run scripts/setup): " << cli_;
    root_ = fs::path(TW_BINARY_DIR) / ("codex-extras-real-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    home_ = root_ / "home";
    fs::create_directories(home_);
    env_.emplace("CODEX_HOME", home_.string());
  }
  void TearDown() override {
    env_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Runs the CLI with `args`; a failing run fails the test. Answers standard output.
  std::string codex(const std::vector<std::string>& args) {
    platform::SpawnOptions o;
    o.program = cli_.string();
    o.args = args;
    o.env.set("HOME", home_.string());
    o.env.set("CODEX_HOME", home_.string());
    // Anything that tries to leave the machine meets a closed port at once.
    for (const char* v : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY"}) {
      o.env.set(v, "http://127.0.0.1:9");
    }
    o.env.set("NO_PROXY", "127.0.0.1,localhost");
    o.die_with_parent = false;
    auto r = platform::run_to_completion(std::move(o), std::chrono::seconds(60));
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status.success()) << r.err;
    return r.out;
  }

  fs::path cli_, root_, home_;
  std::optional<testkit::ScopedEnv> env_;
};

TEST_F(RealCodexExtrasTest, McpListShowsWhatWeWrote) {
  testkit::write_file(home_ / "config.toml", "# mine\r\nmodel = \"gpt-5\"\r\n\r\n[mcp_servers.old]\r\ncommand = \"old\"\r\n");
  create_codex_mcp_server("fs", {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", "@mcp/fs"}}, {"env", {{"ROOT", "/srv"}}}});
  create_codex_mcp_server("web", {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}, {"headers", {{"X-Key", "k"}}}});
  update_codex_mcp_server("old", {{"type", "sse"}, {"url", "http://127.0.0.1:9/sse"}});
  set_codex_mcp_server_enabled("fs", false);
  delete_codex_mcp_server("nothing");

  Json listed = Json::parse(codex({"mcp", "list", "--json"}));
  ASSERT_TRUE(listed.is_array());
  std::map<std::string, Json> by_name;
  for (const auto& s : listed) by_name[s["name"].get<std::string>()] = s;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["fs"]["enabled"], false);
  EXPECT_EQ(by_name["fs"]["transport"]["type"], "stdio");
  EXPECT_EQ(by_name["fs"]["transport"]["command"], "npx");
  EXPECT_EQ(by_name["fs"]["transport"]["args"], Json::parse(R"(["-y","@mcp/fs"])"));
  EXPECT_EQ(by_name["fs"]["transport"]["env"], Json::parse(R"({"ROOT":"/srv"})"));
  EXPECT_EQ(by_name["web"]["enabled"], true);
  EXPECT_EQ(by_name["web"]["transport"]["type"], "streamable_http");
  EXPECT_EQ(by_name["web"]["transport"]["http_headers"], Json::parse(R"({"X-Key":"k"})"));
  EXPECT_EQ(by_name["old"]["transport"]["url"], "http://127.0.0.1:9/sse");
  EXPECT_EQ(testkit::read_file(home_ / "config.toml").rfind("# mine\r\nmodel = \"gpt-5\"\r\n\r\n[mcp_servers.old]\r\n", 0), 0u);
}

TEST_F(RealCodexExtrasTest, PluginAndMarketplaceCommandsFeedOurListings) {
  const fs::path market = root_ / "market";
  testkit::write_file(market / ".agents" / "plugins" / "marketplace.json", R"({"name":"mk","interface":{"displayName":"My Market"},
    "plugins":[{"name":"tools","source":{"source":"local","path":"./plugins/tools"},
                "policy":{"installation":"AVAILABLE","authentication":"ON_INSTALL"},"category":"Coding"}]})");
  testkit::write_file(market / "plugins" / "tools" / ".codex-plugin" / "plugin.json",
                      R"({"name":"tools","version":"1.2.0","description":"Tool plugin","skills":"./skills/",
                          "interface":{"displayName":"Tools","shortDescription":"Tools for you"}})");
  testkit::write_file(market / "plugins" / "tools" / "skills" / "lint" / "SKILL.md", "---\nname: lint\ndescription: lints\n---\n");
  testkit::write_file(home_ / "config.toml", "# kept\nmodel = \"gpt-5\"\n");

  codex(codex_marketplace_add_args(market.string()));
  std::string text = codex({"plugin", "list"});
  auto read_config = [&] { return config_files::read_toml_document(home_ / "config.toml"); };
  auto markets = list_codex_marketplaces(text, read_config());
  ASSERT_EQ(markets.size(), 1u) << text;
  EXPECT_EQ(markets[0], (MarketplaceEntry{"mk", market.string(), std::nullopt, "My Market", "local", true}));

  auto before = list_codex_plugins(text, read_config(), home_);
  EXPECT_TRUE(before.installed.empty());
  ASSERT_EQ(before.available.size(), 1u);
  EXPECT_EQ(before.available[0], (AvailablePlugin{"tools@mk", "tools", "mk", "Tools for you", "Tools", "Coding"}));

  codex(codex_plugin_install_args(before.available[0].plugin_id));
  text = codex({"plugin", "list"});
  auto after = list_codex_plugins(text, read_config(), home_);
  ASSERT_EQ(after.installed.size(), 1u) << text;
  EXPECT_EQ(after.installed[0], (PluginEntry{"tools@mk", "tools", "mk", "1.2.0", "", true, "Tools for you", {"skill"}, "Tools", "Coding"}));
  auto skills = list_codex_skills_in(home_, std::nullopt, std::nullopt);
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].name, "tools:lint");

  // Our switch is what the CLI reads back.
  set_codex_plugin_enabled_in_home(home_, "tools@mk", false);
  text = codex({"plugin", "list"});
  EXPECT_NE(text.find("installed, disabled"), std::string::npos) << text;
  EXPECT_FALSE(list_codex_plugins(text, read_config(), home_).installed.at(0).enabled);
  EXPECT_EQ(testkit::read_file(home_ / "config.toml").rfind("# kept\nmodel = \"gpt-5\"\n", 0), 0u);

  codex(codex_marketplace_remove_args("mk"));
  EXPECT_TRUE(list_codex_marketplaces(codex({"plugin", "list"}), read_config()).empty());
}

}  // namespace
}  // namespace tw::codex
