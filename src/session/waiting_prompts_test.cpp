// The prompts a later page is told: what the events through the emitter left open.
#include "session/waiting_prompts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/emitter.h"

namespace tw::session {
namespace {

const Json kInput = {{"command", "ls"}};
const Json kQuestions = Json::array({{{"question", "Color?"}, {"options", {{{"label", "Red"}}, {{"label", "Blue"}}}}}});
const std::string kPerm = R"({"kind":"permission_request","request_id":"p1","tool_name":"Bash","input":{"command":"ls"}})";
const std::string kAsk =
    R"({"kind":"ask_user_question","request_id":"q1","questions":[{"options":[{"label":"Red"},{"label":"Blue"}],"question":"Color?"}]})";

TEST(WaitingPrompts, APromptStaysUntilItsResolutionOrItsTurnsEnd) {
  struct Case {
    std::string name;
    std::vector<DisplayEvent> then;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"nothing else", {}, {kPerm, kAsk}},
      {"unrelated events", {ev::AssistantText{"hi", {}}, ev::ControlPermission{"p1", "Bash", kInput, {}}}, {kPerm, kAsk}},
      {"one resolved", {ev::InteractionResolved{"p1", std::nullopt, std::string("allow")}}, {kAsk}},
      {"answers resolve too", {ev::InteractionResolved{"q1", Json{{"Color?", "Red"}}, std::nullopt}}, {kPerm}},
      {"another id leaves both", {ev::InteractionResolved{"P1", std::nullopt, std::string("deny")}}, {kPerm, kAsk}},
      {"both resolved", {ev::InteractionResolved{"q1", std::nullopt, std::string("cancel")},
                         ev::InteractionResolved{"p1", std::nullopt, std::string("deny")}}, {}},
      {"the turn ends", {ev::Result{false}}, {}},
      {"asked again moves last", {ev::PermissionRequest{"p1", "Bash", kInput}}, {kAsk, kPerm}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitingPrompts w;
    w.observe("7", ev::PermissionRequest{"p1", "Bash", kInput});
    w.observe("7", ev::AskUserQuestion{"q1", kQuestions});
    w.observe("8", ev::PermissionRequest{"p9", "Edit", nullptr});
    for (const auto& e : c.then) w.observe("7", e);
    EXPECT_EQ(w.of("7"), c.left);
    // Another task's prompt is its own.
    EXPECT_EQ(w.of("8").size(), 1u);
  }
}

TEST(WaitingPrompts, AForgottenTaskHasNoneAndANewPromptAfterwardsCounts) {
  WaitingPrompts w;
  w.observe("7", ev::PermissionRequest{"p1", "Bash", kInput});
  w.forget("7");
  w.forget("7");
  EXPECT_TRUE(w.of("7").empty());
  w.observe("7", ev::InteractionResolved{"p1", std::nullopt, std::string("allow")});
  EXPECT_TRUE(w.of("7").empty());
  w.observe("7", ev::AskUserQuestion{"q1", kQuestions});
  EXPECT_EQ(w.of("7"), std::vector<std::string>{kAsk});
}

TEST(WaitingPrompts, TheEmitterNotesEveryEventItPasses) {
  TaskEventEmitter emitter(nullptr);
  emitter.emit_task_event("3", ev::PermissionRequest{"p1", "Bash", kInput});
  emitter.emit_after_step("3", "event/3", ev::AskUserQuestion{"q1", kQuestions});
  EXPECT_EQ(emitter.waiting_prompts().of("3"), (std::vector<std::string>{kPerm, kAsk}));
  emitter.emit_task_event("3", "event/3", ev::InteractionResolved{"p1", std::nullopt, std::string("allow")});
  EXPECT_EQ(emitter.waiting_prompts().of("3"), std::vector<std::string>{kAsk});
  // The group chat's half of a two-step event is not yet the event told.
  emitter.offer_in_step("3", ev::Result{true});
  EXPECT_EQ(emitter.waiting_prompts().of("3"), std::vector<std::string>{kAsk});
  emitter.emit_after_step("3", "event/3", ev::Result{true});
  EXPECT_TRUE(emitter.waiting_prompts().of("3").empty());
}

}  // namespace
}  // namespace tw::session
