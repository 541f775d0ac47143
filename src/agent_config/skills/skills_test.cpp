// The enabled-plugin lookup the settings-file families' listings share.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_config/skills/skills.h"
#include "base/core/core.h"

namespace tw::skills {
namespace {

using Json = nlohmann::json;

TEST(ClaudeSkills, EnabledPluginLookup) {
  const Json a = Json::parse(R"({"enabledPlugins":{"lint@mk":false,"fmt@other":true,"x":true}})");
  const Json b = Json::parse(R"({"enabledPlugins":{"lint@mk2":true}})");
  EXPECT_TRUE(lookup_enabled_plugin("fmt", a, Json()));
  EXPECT_TRUE(lookup_enabled_plugin("lint", a, b)) << "the second file when the first does not enable it";
  EXPECT_TRUE(lookup_enabled_plugin("x", a, b));
  EXPECT_FALSE(lookup_enabled_plugin("lint", a, Json()));
  EXPECT_FALSE(lookup_enabled_plugin("fm", a, b));
  EXPECT_FALSE(lookup_enabled_plugin("lint", Json::parse(R"({"enabledPlugins":{"lint@mk":"true"}})"), Json::array()));
}

}  // namespace
}  // namespace tw::skills
