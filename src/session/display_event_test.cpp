#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/core/events.h"
#include "session/display_event.h"
#include "session/emitter.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::session {
namespace {

struct Golden {
  std::string name;
  DisplayEvent event;
  std::string json;
};

std::vector<Golden> goldens() {
  ev::WorkflowTaskProgress progress{"t1", "tu1",
                                    {{1, "Plan"}},
                                    {{0, "a", 1, "Plan", "opus", "running", "ag1"}, {2, "b", 1, "Plan", {}, "done", {}}},
                                    SubAgentUsage{10, 2, 300}};
  ev::PiSubAgentLifecycle pi_full;
  pi_full.tool_use_id = "tu";
  pi_full.agent_id = "a1";
  pi_full.agent_type = "worker";
  pi_full.description = "d";
  pi_full.status = "done";
  pi_full.result = "r";
  pi_full.duration_ms = 5;
  pi_full.tokens = 6;
  pi_full.tool_uses = 7;
  pi_full.error = "e";
  ev::DshSubAgentLifecycle dsh_min;
  dsh_min.agent_id = "a2";
  dsh_min.status = "running";
  return {
      {"init", ev::Init{"s1"}, R"({"kind":"init","session_id":"s1"})"},
      {"assistant_text without parent", ev::AssistantText{"hi", {}}, R"({"kind":"assistant_text","text":"hi"})"},
      {"assistant_text with parent", ev::AssistantText{"hi", "tu"},
       R"({"kind":"assistant_text","text":"hi","parentToolUseId":"tu"})"},
      {"assistant_delta", ev::AssistantDelta{"h", {}}, R"({"kind":"assistant_delta","text":"h"})"},
      {"thinking_delta", ev::ThinkingDelta{"t", "p"}, R"({"kind":"thinking_delta","text":"t","parentToolUseId":"p"})"},
      {"thinking", ev::Thinking{"t", {}}, R"({"kind":"thinking","text":"t"})"},
      {"tool_use", ev::ToolUse{"tu", "Bash", Json{{"command", "ls"}}, {}},
       R"({"kind":"tool_use","tool_use_id":"tu","name":"Bash","input":{"command":"ls"}})"},
      {"tool_result", ev::ToolResult{"tu", "out", true, "p"},
       R"({"kind":"tool_result","tool_use_id":"tu","content":"out","is_error":true,"parentToolUseId":"p"})"},
      {"sub_agent_prompt_injected", ev::SubAgentPromptInjected{"go", "p"},
       R"({"kind":"sub_agent_prompt_injected","text":"go","parentToolUseId":"p"})"},
      {"ask_user_question", ev::AskUserQuestion{"r1", Json::array({Json{{"question", "A?"}}})},
       R"({"kind":"ask_user_question","request_id":"r1","questions":[{"question":"A?"}]})"},
      {"permission_request", ev::PermissionRequest{"r2", "Write", nullptr},
       R"({"kind":"permission_request","request_id":"r2","tool_name":"Write","input":null})"},
      {"control_permission without tool use id", ev::ControlPermission{"r3", "Bash", Json("x"), {}},
       R"({"kind":"control_permission","request_id":"r3","tool_name":"Bash","input":"x","tool_use_id":null})"},
      {"control_permission with tool use id", ev::ControlPermission{"r3", "Bash", 5, "tu"},
       R"({"kind":"control_permission","request_id":"r3","tool_name":"Bash","input":5,"tool_use_id":"tu"})"},
      {"interaction_resolved bare", ev::InteractionResolved{"r4", {}, {}},
       R"({"kind":"interaction_resolved","request_id":"r4"})"},
      {"interaction_resolved full", ev::InteractionResolved{"r4", Json{{"A?", "yes"}}, "allow"},
       R"({"kind":"interaction_resolved","request_id":"r4","answers":{"A?":"yes"},"behavior":"allow"})"},
      {"result", ev::Result{false}, R"({"kind":"result","is_error":false})"},
      {"system_note", ev::SystemNote{"note", {}}, R"({"kind":"system_note","text":"note"})"},
      {"system_note with level", ev::SystemNote{"bad", "error"}, R"({"kind":"system_note","text":"bad","level":"error"})"},
      {"context_injection", ev::ContextInjection{"L", "S", {{"n", "t"}}, "T"},
       R"({"kind":"context_injection","label":"L","source":"S","items":[{"name":"n","text":"t"}],"text":"T"})"},
      {"usage without ratio", ev::UsageReport{Usage{1, 2, 3, 4, {}}},
       R"({"kind":"usage","usage":{"input_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":4}})"},
      {"usage with ratio", ev::UsageReport{Usage{1, 2, 3, 4, 0.25}},
       R"({"kind":"usage","usage":{"input_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":4,"used_ratio":0.25}})"},
      {"usage with infinite ratio", ev::UsageReport{Usage{0, 0, 0, 0, 1.0 / 0.0}},
       R"({"kind":"usage","usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0,"used_ratio":null}})"},
      {"user_echo", ev::UserEcho{"u1"}, R"({"kind":"user_echo","uuid":"u1"})"},
      {"user_send_canceled", ev::UserSendCanceled{4294967295u}, R"({"kind":"user_send_canceled","ord":4294967295})"},
      {"workflow_task_started", ev::WorkflowTaskStarted{"t1", "tu1", "wf", "sum"},
       R"({"kind":"workflow_task_started","task_id":"t1","tool_use_id":"tu1","workflow_name":"wf","summary":"sum"})"},
      {"bg_task_started", ev::BgTaskStarted{"t", "tu", "agent", "d", "Explore"},
       R"({"kind":"bg_task_started","task_id":"t","tool_use_id":"tu","taskKind":"agent","description":"d","subagentType":"Explore"})"},
      {"bg_task_started without type", ev::BgTaskStarted{"t", "tu", "shell", "d", {}},
       R"({"kind":"bg_task_started","task_id":"t","tool_use_id":"tu","taskKind":"shell","description":"d"})"},
      {"workflow_task_progress", progress,
       R"({"kind":"workflow_task_progress","task_id":"t1","tool_use_id":"tu1","phases":[{"index":1,"title":"Plan"}],"agents":[{"index":0,"label":"a","phaseIndex":1,"phaseTitle":"Plan","model":"opus","state":"running","agentId":"ag1"},{"index":2,"label":"b","phaseIndex":1,"phaseTitle":"Plan","state":"done"}],"usage":{"total_tokens":10,"tool_uses":2,"duration_ms":300}})"},
      {"workflow_task_updated", ev::WorkflowTaskUpdated{"t1", "failed"},
       R"({"kind":"workflow_task_updated","task_id":"t1","status":"failed"})"},
      {"workflow_task_notification bare", ev::WorkflowTaskNotification{"t", "tu", "completed", "s", {}, {}, {}},
       R"({"kind":"workflow_task_notification","task_id":"t","tool_use_id":"tu","status":"completed","summary":"s"})"},
      {"workflow_task_notification full",
       ev::WorkflowTaskNotification{"t", "tu", "completed", "s", "/o", SubAgentUsage{1, 2, 3}, "r"},
       R"({"kind":"workflow_task_notification","task_id":"t","tool_use_id":"tu","status":"completed","summary":"s","output_file":"/o","usage":{"total_tokens":1,"tool_uses":2,"duration_ms":3},"result":"r"})"},
      {"pi_sub_agent_lifecycle full", pi_full,
       R"({"kind":"pi_sub_agent_lifecycle","tool_use_id":"tu","agent_id":"a1","agent_type":"worker","description":"d","status":"done","result":"r","duration_ms":5,"tokens":6,"tool_uses":7,"error":"e"})"},
      {"dsh_sub_agent_lifecycle required only", dsh_min,
       R"({"kind":"dsh_sub_agent_lifecycle","agent_id":"a2","status":"running"})"},
      {"unknown", ev::Unknown{"{\"x\":1}\n"}, R"({"kind":"unknown","raw":"{\"x\":1}\n"})"},
      {"api_retry", ev::ApiRetry{2, 10, 1098, 401, "authentication_failed"},
       R"({"kind":"api_retry","attempt":2,"max_retries":10,"retry_delay_ms":1098,"error_status":401,"error":"authentication_failed"})"},
      {"api_retry without a status", ev::ApiRetry{1, 3, 500, {}, {}},
       R"({"kind":"api_retry","attempt":1,"max_retries":3,"retry_delay_ms":500})"},
      {"checkpoint_failed", ev::CheckpointFailed{4, "git command failed: \"x\""},
       R"({"kind":"checkpoint_failed","ord":4,"reason":"git command failed: \"x\""})"},
  };
}

TEST(DisplayEvent, GoldenJsonOfEveryKind) {
  std::set<std::string_view> kinds;
  for (auto& c : goldens()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_display_event(c.event), c.json);
    // Both written forms hold the same members with the same values.
    EXPECT_EQ(display_event_to_value(c.event), Json::parse(c.json));
    kinds.insert(display_event_kind(c.event));
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<DisplayEvent>);
}

TEST(DisplayEvent, JsonFieldsPassThroughAndTextsAreEscapedOnly) {
  for (const Json& v : {Json::object({{"a", Json::array({1, "x", nullptr})}}), Json("s"), Json(1.5), Json(nullptr),
                        Json::array()}) {
    SCOPED_TRACE(v.dump());
    EXPECT_EQ(display_event_to_value(ev::AskUserQuestion{"r", v})["questions"], v);
  }
  // Quotes, backslashes and control characters are escaped; non-ASCII stays UTF-8.
  EXPECT_EQ(serialize_display_event(ev::SystemNote{"a\"b\\c\n\x01中", {}}),
            "{\"kind\":\"system_note\",\"text\":\"a\\\"b\\\\c\\n\\u0001中\"}");
  // A byte that is not UTF-8 cannot be written as JSON text; it becomes U+FFFD instead
  // of making the event unwritable.
  EXPECT_EQ(serialize_display_event(ev::Unknown{"a\xff"}), "{\"kind\":\"unknown\",\"raw\":\"a\xEF\xBF\xBD\"}");
}

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view name, nlohmann::json payload) override {
    log.push_back("window " + std::string(name) + " " + payload.dump());
  }
  // The window's payload keeps the members in the order the event lists them.
  void emit_text(std::string_view name, std::string payload_json) override {
    log.push_back("window " + std::string(name) + " " + payload_json);
  }
  std::vector<std::string> log;
};

TEST(TaskEventEmitter, ConsumersSeeTheEventInOrderBeforeTheWindow) {
  RecordingSink sink;
  TaskEventEmitter emitter(&sink);
  auto hook = [&](std::string who) {
    return [&sink, who](std::string_view task, const DisplayEvent& e) {
      sink.log.push_back(who + " " + std::string(task) + " " + serialize_display_event(e));
    };
  };
  emitter.set_consumers({hook("bots"), hook("bridge"), hook("group")});
  emitter.emit_task_event("7", ev::ControlPermission{"r", "Bash", nullptr, {}});
  emitter.emit_task_event("7", ev::Result{true});
  const std::string cp = R"({"kind":"control_permission","request_id":"r","tool_name":"Bash","input":null,"tool_use_id":null})";
  std::vector<std::string> want = {
      "bots 7 " + cp, "bridge 7 " + cp, "group 7 " + cp, "window event/7 " + cp,
      R"(bots 7 {"kind":"result","is_error":true})", R"(bridge 7 {"kind":"result","is_error":true})",
      R"(group 7 {"kind":"result","is_error":true})", R"(window event/7 {"kind":"result","is_error":true})"};
  EXPECT_EQ(sink.log, want);

  // A turn's end told in two moves: the group chat inside the caller's step, then the
  // others and the window, each once.
  sink.log.clear();
  emitter.offer_in_step("7", ev::Result{false});
  EXPECT_EQ(sink.log, (std::vector<std::string>{R"(group 7 {"kind":"result","is_error":false})"}));
  emitter.emit_after_step("7", "event/7", ev::Result{false});
  EXPECT_EQ(sink.log, (std::vector<std::string>{R"(group 7 {"kind":"result","is_error":false})",
                                                R"(bots 7 {"kind":"result","is_error":false})",
                                                R"(bridge 7 {"kind":"result","is_error":false})",
                                                R"(window event/7 {"kind":"result","is_error":false})"}));
}

TEST(TaskEventEmitter, AFailingConsumerOrMissingWindowNeverStopsTheRest) {
  RecordingSink sink;
  TaskEventEmitter emitter(&sink);
  int group_calls = 0;
  emitter.set_consumers({[](std::string_view, const DisplayEvent&) { throw std::runtime_error("boom"); }, {},
                         [&](std::string_view, const DisplayEvent&) { ++group_calls; }});
  emitter.emit_task_event("1", "event/1", ev::Init{"s"});
  EXPECT_EQ(group_calls, 1);
  ASSERT_EQ(sink.log.size(), 1u);

  TaskEventEmitter headless(nullptr);
  headless.set_consumers({{}, {}, [&](std::string_view, const DisplayEvent&) { ++group_calls; }});
  headless.emit_task_event("1", ev::Init{"s"});  // no window: nothing to deliver, no error
  EXPECT_EQ(group_calls, 2);
}

TEST(TaskEventEmitter, EachSubsystemFillsItsOwnSlotWithoutDroppingTheOthers) {
  RecordingSink sink;
  TaskEventEmitter emitter(&sink);
  std::vector<std::string> seen;
  auto hook = [&](std::string who) {
    return [&seen, who](std::string_view, const DisplayEvent&) { seen.push_back(who); };
  };
  emitter.set_consumer(&TaskEventConsumers::group_chat, hook("group"));
  emitter.set_consumer(&TaskEventConsumers::bots, hook("bots"));
  emitter.set_consumer(&TaskEventConsumers::bridge, hook("bridge"));
  emitter.emit_task_event("3", ev::Result{false});
  EXPECT_EQ(seen, (std::vector<std::string>{"bots", "bridge", "group"}));
}

TEST(DisplayEvent, TagSubagentEventsMarksOnlyConversationKinds) {
  std::vector<DisplayEvent> events = {
      ev::AssistantText{"a", "old"}, ev::AssistantDelta{"b", std::nullopt}, ev::ThinkingDelta{"c", std::nullopt},
      ev::Thinking{"d", std::nullopt}, ev::ToolUse{"t", "shell", Json::object(), std::nullopt},
      ev::ToolResult{"t", "out", false, std::nullopt}, ev::SubAgentPromptInjected{"p", std::nullopt},
      ev::Result{false}, ev::SystemNote{"n", std::nullopt}};
  auto tagged = tag_subagent_events(events, "P");
  std::vector<std::string> got;
  for (const auto& e : tagged) got.push_back(serialize_display_event(e));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"kind":"assistant_text","text":"a","parentToolUseId":"P"})",
                     R"({"kind":"assistant_delta","text":"b","parentToolUseId":"P"})",
                     R"({"kind":"thinking_delta","text":"c","parentToolUseId":"P"})",
                     R"({"kind":"thinking","text":"d","parentToolUseId":"P"})",
                     R"({"kind":"tool_use","tool_use_id":"t","name":"shell","input":{},"parentToolUseId":"P"})",
                     R"({"kind":"tool_result","tool_use_id":"t","content":"out","is_error":false,"parentToolUseId":"P"})",
                     R"({"kind":"sub_agent_prompt_injected","text":"p"})",
                     R"({"kind":"result","is_error":false})",
                     R"({"kind":"system_note","text":"n"})"}));
}

}  // namespace
}  // namespace tw::session
