#include "drivers/pi/mcp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::pi {
namespace {

using Json = nlohmann::json;

TEST(PiMcp, MergeKeepsTheAdapterMembers) {
  const Json stored = {{"command", "old"}, {"cwd", "/old"}, {"lifecycle", "lazy"}, {"enabled", true}, {"disabled", true}};
  struct Case {
    const char* name;
    Json def;
    Json want;
  };
  const Case cases[] = {
      {"managed members come from the definition only",
       {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y"}}, {"enabled", false}, {"extra", 1}},
       {{"command", "npx"}, {"args", {"-y"}}, {"lifecycle", "lazy"}}},
      {"a submitted cwd replaces the stored one", {{"type", "stdio"}, {"command", "x"}, {"cwd", "/new"}},
       {{"command", "x"}, {"cwd", "/new"}, {"lifecycle", "lazy"}}},
      {"sse keeps no type", {{"type", "sse"}, {"url", "http://h"}, {"headers", {{"A", "1"}}}},
       {{"url", "http://h"}, {"headers", {{"A", "1"}}}, {"lifecycle", "lazy"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pi_mcp_merge_entry(c.def, &stored), c.want) << c.name;
  EXPECT_EQ(pi_mcp_merge_entry({{"type", "stdio"}, {"command", "x"}}, nullptr), (Json{{"command", "x"}}));
  EXPECT_THROW(pi_mcp_merge_entry({{"type", "stdio"}}, nullptr), AppError);
}

TEST(PiMcp, ListingDerivesTheTransportAndSwitchKeepsTheRest) {
  testkit::TempDir dir;
  testkit::ScopedEnv home{"HOME", dir.path().string()};
  const auto user = dir.path() / ".pi" / "agent" / "mcp.json";
  testkit::write_file(user, R"({"mcpServers":{"both":{"command":"c","url":"u","type":"sse"},"bare":{"x":1},"typed":{"type":"sse"},"off":{"url":"u","disabled":true,"enabled":true}}})");
  auto list = read_pi_mcp_servers(std::nullopt);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "bare");
  EXPECT_EQ(list[0].transport, "");
  EXPECT_EQ(list[1].transport, "stdio") << "command wins over url";
  EXPECT_EQ(list[2].enabled, false);
  EXPECT_FALSE(list[2].config->contains("enabled"));
  EXPECT_EQ(list[3].transport, "sse") << "its own type without command or url";

  set_pi_mcp_server_enabled(user, "off", true);
  EXPECT_EQ(config_files::read_json_file(user)["mcpServers"]["off"], (Json{{"url", "u"}, {"enabled", true}}));
  EXPECT_THROW(set_pi_mcp_server_enabled(user, "missing", false), AppError);
  EXPECT_THROW(pi_mcp_json_path(mcp::McpScope::kWorkspace, std::nullopt), AppError);
}

}  // namespace
}  // namespace tw::pi
