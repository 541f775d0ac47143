// The tool cards a stopped turn leaves open, which the stop then ends as interrupted, and
// those an agent that went mid-turn leaves, which end as cut by that.
#include "session/open_tool_cards.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/emitter.h"

namespace tw::session {
namespace {

using Card = OpenToolCards::Card;
const Json kInput = {{"command", "sleep 9"}};

TEST(OpenToolCards, ACardStaysOpenUntilItsResultOrItsTurnsEndUnlessAStopHoldsIt) {
  struct Case {
    std::string name;
    bool held;
    std::vector<DisplayEvent> then;
    std::vector<Card> left;
  };
  const Card a{"a", std::nullopt}, nested{"n", std::string("a")};
  const std::vector<Case> cases = {
      {"nothing else", false, {}, {a, nested}},
      {"told again, still one card", false, {ev::ToolUse{"a", "shell", kInput, {}}}, {a, nested}},
      {"one ended", false, {ev::ToolResult{"n", "done", false, std::string("a")}}, {a}},
      {"another id ends none", false, {ev::ToolResult{"A", "done", false, {}}}, {a, nested}},
      {"the turn ends", false, {ev::Result{false}}, {}},
      {"a stop holds them past the turn's end", true, {ev::Result{true}}, {a, nested}},
      {"a held card still ends with its result",
       true,
       {ev::ToolResult{"a", "done", false, {}}, ev::Result{false}},
       {nested}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenToolCards cards;
    cards.observe("7", ev::ToolUse{"a", "shell", kInput, {}});
    cards.observe("7", ev::ToolUse{"n", "Read", nullptr, std::string("a")});
    cards.observe("8", ev::ToolUse{"other", "shell", kInput, {}});
    if (c.held) cards.hold("7");
    for (const auto& e : c.then) cards.observe("7", e);
    EXPECT_EQ(cards.release("7"), c.left);
    EXPECT_TRUE(cards.release("7").empty());
    EXPECT_EQ(cards.release("8"), (std::vector<Card>{{"other", std::nullopt}}));
  }
}

TEST(OpenToolCards, AStopThatFailedLeavesTheCardsToTheTurn) {
  OpenToolCards cards;
  cards.observe("7", ev::ToolUse{"a", "shell", kInput, {}});
  cards.hold("7");
  cards.drop_hold("7");
  cards.observe("7", ev::Result{false});
  EXPECT_TRUE(cards.release("7").empty());
}

// The emitter ends what a stop held, each card as the user's interruption, nested ones with
// their parent, and only once.
TEST(OpenToolCards, TheEmitterEndsAStoppedTurnsCardsAsInterrupted) {
  struct Window : EventSink {
    std::vector<std::string> seen;
    void emit(std::string_view, nlohmann::json) override {}
    void emit_text(std::string_view, std::string json) override { seen.push_back(std::move(json)); }
  } window;
  TaskEventEmitter emitter(&window);
  emitter.emit_task_event("7", ev::ToolUse{"a", "shell", kInput, {}});
  emitter.emit_task_event("7", ev::ToolUse{"n", "Read", nullptr, std::string("a")});
  emitter.open_tool_cards().hold("7");
  emitter.emit_task_event("7", ev::Result{true});
  window.seen.clear();
  emitter.end_stopped_cards("7");
  emitter.end_stopped_cards("7");
  EXPECT_EQ(
      window.seen,
      (std::vector<std::string>{
          R"({"kind":"tool_result","tool_use_id":"a","content":"已被你中断","is_error":true})",
          R"({"kind":"tool_result","tool_use_id":"n","content":"已被你中断","is_error":true,"parentToolUseId":"a"})"}));
}

// An agent gone mid-turn: the emitter ends the cards still open, nested ones too, as failed
// with the agent (never as the user's interruption), once, and leaves the ended one alone.
TEST(OpenToolCards, TheEmitterEndsACrashedTurnsOpenCardsAsCutByTheCrash) {
  struct Window : EventSink {
    std::vector<std::string> seen;
    void emit(std::string_view, nlohmann::json) override {}
    void emit_text(std::string_view, std::string json) override { seen.push_back(std::move(json)); }
  } window;
  TaskEventEmitter emitter(&window);
  emitter.emit_task_event("7", ev::ToolUse{"a", "shell", kInput, {}});
  emitter.emit_task_event("7", ev::ToolUse{"done", "Read", nullptr, {}});
  emitter.emit_task_event("7", ev::ToolResult{"done", "ok", false, {}});
  emitter.emit_task_event("7", ev::ToolUse{"n", "Read", nullptr, std::string("a")});
  emitter.emit_task_event("8", ev::ToolUse{"other", "shell", kInput, {}});
  window.seen.clear();
  emitter.end_crashed_cards("7");
  emitter.end_crashed_cards("7");
  EXPECT_EQ(
      window.seen,
      (std::vector<std::string>{
          R"({"kind":"tool_result","tool_use_id":"a","content":"智能体已退出，调用中断","is_error":true})",
          R"({"kind":"tool_result","tool_use_id":"n","content":"智能体已退出，调用中断","is_error":true,"parentToolUseId":"a"})"}));
  EXPECT_EQ(emitter.open_tool_cards().release("8"), (std::vector<Card>{{"other", std::nullopt}}));
}

}  // namespace
}  // namespace tw::session
