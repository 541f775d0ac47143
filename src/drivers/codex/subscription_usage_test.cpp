#include <gtest/gtest.h>

#include "drivers/codex/subscription_usage.h"
#include "support/testkit.h"

namespace tw::codex {
namespace {

using Json = nlohmann::json;

constexpr int64_t kNow = 1781524800000;  // 2026-06-15T12:00:00Z

TEST(CodexUsage, RateLimits) {
  struct Case {
    const char* name;
    Json body;
    OAuthUsage want;
  };
  const Case cases[] = {
      {"both windows",
       {{"rate_limit",
         {{"primary_window", {{"used_percent", 12.5}, {"reset_after_seconds", 60}, {"limit_window_seconds", 18000}}},
          {"secondary_window", {{"used_percent", 70}, {"reset_after_seconds", -5}, {"limit_window_seconds", 604800}}}}}},
       {true, false, UsageWindow{"all models", 12.5, kNow + 60000, 18000},
        {{"all models", 70, kNow - 5000, 604800}}}},
      {"primary only, no reset",
       {{"rate_limit", {{"primary_window", {{"used_percent", 3}}}}}},
       {true, false, UsageWindow{"all models", 3, kNow, std::nullopt}, {}}},
      {"fractional and huge values",
       {{"rate_limit",
         {{"secondary_window",
           {{"used_percent", 1}, {"reset_after_seconds", 1.5}, {"limit_window_seconds", 18446744073709551615ull}}}}}},
       {true, false, std::nullopt, {{"all models", 1, kNow, std::nullopt}}}},
      {"percent not a number", {{"rate_limit", {{"primary_window", {{"used_percent", "5"}}}}}}, {}},
      {"no rate_limit", {{"plan", "plus"}}, {}},
      {"not an object", Json::array(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_codex_rate_limits(c.body, kNow), c.want);
  }
}

TEST(CodexUsage, AuthFile) {
  testkit::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {"both tokens", R"({"tokens":{"access_token":"at","account_id":"acc","id_token":"x"},"OPENAI_API_KEY":null})", true},
      {"missing account", R"({"tokens":{"access_token":"at"}})", false},
      {"null token", R"({"tokens":{"access_token":null,"account_id":"acc"}})", false},
      {"repeated key", R"({"tokens":{"access_token":"a","access_token":"b","account_id":"c"}})", false},
      {"broken", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::write_file(dir / "auth.json", c.text);
    auto t = read_codex_auth_tokens(dir / "auth.json");
    EXPECT_EQ(t.has_value(), c.found);
    if (t && c.found) { EXPECT_EQ(*t, std::make_pair(std::string("at"), std::string("acc"))); }
  }
  EXPECT_EQ(read_codex_auth_tokens(dir / "missing.json"), std::nullopt);
}

}  // namespace
}  // namespace tw::codex
