#include <gtest/gtest.h>

#include "drivers/claude/subscription_usage.h"

namespace tw::claude {
namespace {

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

}  // namespace
}  // namespace tw::claude
