#include <gtest/gtest.h>

#include "drivers/kimi/subscription_usage.h"

namespace tw::kimi {
namespace {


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

}  // namespace
}  // namespace tw::kimi
