#include "drivers/opencode/mcp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tw::opencode {
namespace {

using Json = nlohmann::json;

TEST(OpencodeMcp, ConversionBothWays) {
  EXPECT_EQ(opencode_entry_from_mcp_config({{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", "pkg"}}, {"env", {{"K", "v"}}}, {"x", 1}}, false),
            (Json{{"type", "local"}, {"command", {"npx", "-y", "pkg"}}, {"environment", {{"K", "v"}}}, {"enabled", false}}));
  EXPECT_EQ(opencode_entry_from_mcp_config({{"type", "sse"}, {"url", "u"}, {"headers", {{"A", "1"}}}}, true),
            (Json{{"type", "remote"}, {"url", "u"}, {"headers", {{"A", "1"}}}, {"enabled", true}}));
  EXPECT_EQ(opencode_entry_from_mcp_config({{"command", 5}}, true), (Json{{"type", "local"}, {"command", {""}}, {"enabled", true}}));

  auto [local, on] = mcp_config_from_opencode_entry({{"type", "local"}, {"command", {"npx", "-y", 2}}, {"enabled", "no"}});
  EXPECT_EQ(local, (Json{{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", 2}}}));
  EXPECT_TRUE(on) << "a switch that is not a boolean counts as on";
  auto [text_command, _] = mcp_config_from_opencode_entry({{"command", "npx -y"}});
  EXPECT_EQ(text_command, (Json{{"type", "stdio"}, {"command", ""}, {"args", Json::array()}}));
  auto [remote, off] = mcp_config_from_opencode_entry({{"type", "remote"}, {"enabled", false}});
  EXPECT_EQ(remote, (Json{{"type", "http"}, {"url", ""}}));
  EXPECT_FALSE(off);
}

}  // namespace
}  // namespace tw::opencode
