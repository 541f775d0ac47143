#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/providers/oauth_login/oauth_login.h"

namespace tw::oauth_login {
namespace {

using Json = nlohmann::json;

TEST(UsageJson, WindowsKeepTheirShape) {
  OAuthUsage u{true, true, UsageWindow{"session", std::nan(""), std::nullopt, 18000}, {{"w", 1, 5, std::nullopt}}};
  EXPECT_EQ(oauth_usage_to_json(u).dump(),
            R"({"available":true,"official":true,"session":{"label":"session","resetsAtMs":null,"usedPercent":null,"windowSeconds":18000},"weekWindows":[{"label":"w","resetsAtMs":5,"usedPercent":1.0,"windowSeconds":null}]})");
  EXPECT_EQ(oauth_usage_to_json({}).dump(), R"({"available":false,"official":false,"session":null,"weekWindows":[]})");
}

}  // namespace
}  // namespace tw::oauth_login
