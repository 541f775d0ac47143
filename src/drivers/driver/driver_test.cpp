#include "drivers/driver/driver.h"
#include "drivers/driver/replies.h"

#include <gtest/gtest.h>

#include "support/idle_driver.h"

namespace tw::driver {
namespace {

using Json = nlohmann::json;
using testing::IdleDriver;

TEST(DriverRegistry, FindsOnlyWhatWasAddedAndKeepsOneDriverUnderTwoFamilies) {
  DriverRegistry r;
  EXPECT_EQ(r.find(store::CliKind::kDsh), nullptr);
  auto acp = std::make_shared<IdleDriver>();
  r.add(store::CliKind::kKimi, acp);
  r.add(store::CliKind::kHermes, acp);
  EXPECT_EQ(r.find(store::CliKind::kKimi), acp);
  EXPECT_EQ(r.find(store::CliKind::kHermes), acp);
  EXPECT_EQ(r.find(store::CliKind::kClaude), nullptr);
  auto dsh = std::make_shared<IdleDriver>();
  r.add(store::CliKind::kDsh, dsh);
  // Each driver once, under its first family, in family order: deletion ends each once.
  auto each = r.each();
  ASSERT_EQ(each.size(), 2u);
  EXPECT_EQ(each[0].first, store::CliKind::kKimi);
  EXPECT_EQ(each[0].second, acp);
  EXPECT_EQ(each[1].first, store::CliKind::kDsh);
  auto other = std::make_shared<IdleDriver>();
  r.add(store::CliKind::kKimi, other);  // a later add replaces
  EXPECT_EQ(r.find(store::CliKind::kKimi), other);
  EXPECT_EQ(r.find(store::CliKind::kHermes), acp);
}

TEST(DiscussClarifyText, QuestionsWithWhatWasSelected) {
  const std::string head =
      "The user wants to clarify these questions.\n"
      "    This means they may have additional information, context or questions for you.\n"
      "    Take their response into account and then reformulate the questions if appropriate.\n"
      "    Start by asking them what they would like to clarify.\n"
      "    Questions asked:";
  const Json two = Json::array({{{"question", "Q1"}}, {{"question", "Q2"}}});
  struct Case {
    const char* name;
    Json questions, selected;
    std::string tail;
  };
  const Case cases[] = {
      {"questions not an array", Json{{"question", "Q1"}}, Json::object(), ""},
      {"nothing selected", two, Json::object(),
       "\n- \"Q1\"\n  (No answer provided)\n- \"Q2\"\n  (No answer provided)"},
      {"array answer for one", two, Json{{"Q1", {"R", "B"}}},
       "\n- \"Q1\"\n  Answer: R, B\n- \"Q2\"\n  (No answer provided)"},
      {"non-texts skipped", Json::array({{{"question", "Q"}}}), Json{{"Q", Json::array({"a", 1, "b"})}},
       "\n- \"Q\"\n  Answer: a, b"},
      {"numbers only", Json::array({{{"question", "Q"}}}), Json{{"Q", Json::array({1, 2})}},
       "\n- \"Q\"\n  (No answer provided)"},
      {"empty text", Json::array({{{"question", "Q"}}}), Json{{"Q", ""}}, "\n- \"Q\"\n  (No answer provided)"},
      {"one space", Json::array({{{"question", "Q"}}}), Json{{"Q", " "}}, "\n- \"Q\"\n  Answer:  "},
      {"one empty text in an array", Json::array({{{"question", "Q"}}}), Json{{"Q", Json::array({""})}},
       "\n- \"Q\"\n  Answer: "},
      {"quote kept", Json::array({{{"question", "Say \"hi\"?"}}}), Json{{"Say \"hi\"?", "yes"}},
       "\n- \"Say \"hi\"?\"\n  Answer: yes"},
      {"missing question text", Json::array({Json::object(), 3}), Json{{"", "x"}},
       "\n- \"\"\n  Answer: x\n- \"\"\n  Answer: x"},
      {"selected not an object", Json::array({{{"question", "Q"}}}), Json::array({"Q"}),
       "\n- \"Q\"\n  (No answer provided)"},
      {"number value", Json::array({{{"question", "Q"}}}), Json{{"Q", 5}}, "\n- \"Q\"\n  (No answer provided)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(discuss_clarify_text(c.questions, c.selected), head + c.tail);
  }
}

TEST(ResolutionEvents, BehaviorOrAnswersNeverBoth) {
  EXPECT_EQ(session::serialize_display_event(reply_cancel("abc")),
            R"({"kind":"interaction_resolved","request_id":"abc","behavior":"cancel"})");
  EXPECT_EQ(session::serialize_display_event(reply_with_value("abc", "discuss")),
            R"({"kind":"interaction_resolved","request_id":"abc","behavior":"discuss"})");
  EXPECT_EQ(session::serialize_display_event(reply_with_value("", "deny")),
            R"({"kind":"interaction_resolved","request_id":"","behavior":"deny"})");
  EXPECT_EQ(session::serialize_display_event(reply_with_answers("q", Json{{"Color?", "Red"}})),
            R"({"kind":"interaction_resolved","request_id":"q","answers":{"Color?":"Red"}})");
}

}  // namespace
}  // namespace tw::driver
