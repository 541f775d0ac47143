#include <gtest/gtest.h>

#include "features/providers/oauth_login/oauth_login.h"
#include "support/testkit.h"

namespace tw::oauth_login {
namespace {

using Json = nlohmann::json;
using OptMs = std::optional<int64_t>;

constexpr int64_t kNow = 1781524800000;  // 2026-06-15T12:00:00Z

TEST(ClaudeUsage, ResetClauses) {
  struct Case {
    const char* text;
    OptMs at;
  };
  const Case cases[] = {
      {" used · resets Dec 20, 9am (America/New_York)", 1797775200000},
      {" used · resets Jun 14, 9am (America/New_York)", 1781442000000},  // less than a day ago: this year
      {" used · resets jan 5, 9:30pm (America/New_York)", 1799202600000},  // long past: next year
      {" resets Jun 1, 3PM ( Asia/Tokyo )", 1811829600000},
      {" resets Nov 1, 1:30am (America/New_York)", std::nullopt},  // repeated hour
      {" resets Mar 8, 2:30am (America/New_York)", std::nullopt},  // skipped hour
      {" resets Nov 1, 3am (America/New_York)", 1793520000000},
      {" resets Dec 20, 9am (Mars/Olympus)", std::nullopt},
      {" (Resets 4pm (America/New_York))", std::nullopt},
      {" resets 4pm (America/New_York)", std::nullopt},
      {" resets Dec 20, 9am", std::nullopt},
      {" resets Dec 20, 13pm (UTC)", std::nullopt},
      {" resets Feb 30, 9am (UTC)", std::nullopt},
      {" resets Dec 20, 9:5am (UTC)", std::nullopt},
      {" used", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_usage_reset(c.text, kNow), c.at);
  }
}

TEST(ClaudeUsage, TextGrammar) {
  struct Case {
    const char* name;
    std::string text;
    OAuthUsage want;
  };
  const UsageWindow session23{"session", 23, 1797775200000, 18000};
  const Case cases[] = {
      {"session and two weeks",
       "Usage\n  Current session: 23% used · resets Dec 20, 9am (America/New_York)\r\n"
       "Current week (all models): 41% used · resets Dec 20, 9am (America/New_York)\n"
       "Current week ( Sonnet only ):12% used\n",
       {true, true, session23,
        {{"all models", 41, 1797775200000, 604800}, {"Sonnet only", 12, std::nullopt, 604800}}}},
      {"space before the sign", "Current session: 5.5 % used", {true, true, UsageWindow{"session", 5.5, std::nullopt, 18000}, {}}},
      {"only the first session line counts", "Current session: nope%\nCurrent session: 9%\nCurrent week (x): 1%",
       {true, true, std::nullopt, {{"x", 1, std::nullopt, 604800}}}},
      {"weeks only", "Current week (all models): 100.5%", {true, true, std::nullopt, {{"all models", 100.5, std::nullopt, 604800}}}},
      {"no percent sign", "Current session: 23 used\nCurrent week (all): 4 used", {}},
      {"nothing known", "You are on the Max plan", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_claude_usage_text(c.text, kNow), c.want);
  }
  EXPECT_EQ(claude_usage_result_text("log line\n{\"type\":\"result\",\"result\":\"Current session: 1%\"}\n"),
            "Current session: 1%");
  EXPECT_EQ(claude_usage_result_text("{\"result\":\"a\"}\n{\"result\":\"b\"}"), std::nullopt);
  EXPECT_EQ(claude_usage_result_text("{\"result\":5}"), std::nullopt);
  EXPECT_EQ(claude_usage_result_text("no json"), std::nullopt);
}

TEST(KimiUsage, AssistantTextsAndPercentages) {
  const std::string out =
      "{\"role\":\"assistant\",\"content\":\"Session 25% used\"}\n"
      "not json\n"
      "{\"role\":\"user\",\"content\":\"99%\"}\n"
      "{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"77%\"}]}\r\n"
      "{\"role\":\"assistant\",\"content\":\"mid 50% then weekly 60%\"}";
  EXPECT_EQ(kimi_assistant_texts(out), (std::vector<std::string>{"Session 25% used", "mid 50% then weekly 60%"}));
  struct Case {
    const char* text;
    OAuthUsage want;
  };
  const Case cases[] = {
      {"Session 25% used\nmid 50% then weekly 60%",
       {true, false, UsageWindow{"session", 25, std::nullopt, 18000}, {{"all models", 60, std::nullopt, 604800}}}},
      {"quota 42% left", {true, false, UsageWindow{"usage", 42, std::nullopt, 18000}, {}}},
      {"over 150% and 1.2.3% dropped", {true, false, UsageWindow{"usage", 150, std::nullopt, 18000}, {}}},
      {"no numbers here, 5 %", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scan_usage_percentages(c.text), c.want);
  }
}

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
    if (t && c.found) EXPECT_EQ(*t, std::make_pair(std::string("at"), std::string("acc")));
  }
  EXPECT_EQ(read_codex_auth_tokens(dir / "missing.json"), std::nullopt);
}

TEST(UsageJson, WindowsKeepTheirShape) {
  OAuthUsage u{true, true, UsageWindow{"session", std::nan(""), std::nullopt, 18000}, {{"w", 1, 5, std::nullopt}}};
  EXPECT_EQ(oauth_usage_to_json(u).dump(),
            R"({"available":true,"official":true,"session":{"label":"session","resetsAtMs":null,"usedPercent":null,"windowSeconds":18000},"weekWindows":[{"label":"w","resetsAtMs":5,"usedPercent":1.0,"windowSeconds":null}]})");
  EXPECT_EQ(oauth_usage_to_json({}).dump(), R"({"available":false,"official":false,"session":null,"weekWindows":[]})");
}

}  // namespace
}  // namespace tw::oauth_login
