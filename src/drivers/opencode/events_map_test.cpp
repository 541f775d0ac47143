#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/opencode/opencode.h"

namespace tw::opencode {
namespace {

namespace ev = session::ev;

// The events as the window would receive them, one JSON text each.
std::vector<std::string> texts(const std::vector<DisplayEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(session::serialize_display_event(e));
  return out;
}

Json event(const char* type, Json properties) { return {{"type", type}, {"properties", std::move(properties)}}; }

TEST(MapOpencodeEvent, EveryKind) {
  using Texts = std::vector<std::string>;
  struct Case {
    const char* name;
    Json event;
    Texts want;
  } cases[] = {
      {"idle",
       event("session.idle", {{"sessionID", "s"}}),
       {R"({"kind":"result","is_error":false})"}},
      {"aborted",
       event("session.error", {{"error", {{"name", "MessageAbortedError"}}}}),
       {R"({"kind":"result","is_error":false})"}},
      {"error without error",
       event("session.error", {{"sessionID", "s"}}),
       {R"({"kind":"system_note","text":"opencode 会话错误","level":"error"})",
        R"({"kind":"result","is_error":true})"}},
      {"error null",
       event("session.error", {{"error", nullptr}}),
       {R"({"kind":"system_note","text":"opencode 会话错误","level":"error"})",
        R"({"kind":"result","is_error":true})"}},
      {"error data.message",
       event("session.error",
             {{"error", {{"name", "APIError"}, {"data", {{"message", "quota"}}}}}}),
       {R"({"kind":"system_note","text":"quota","level":"error"})",
        R"({"kind":"result","is_error":true})"}},
      {"error with the provider's status",
       event("session.error",
             {{"error",
               {{"name", "APIError"}, {"data", {{"message", "bad key"}, {"statusCode", 401}}}}}}),
       {R"({"kind":"system_note","text":"401 bad key","level":"error"})",
        R"({"kind":"result","is_error":true})"}},
      {"retry",
       event("session.status", {{"status",
                                 {{"type", "retry"},
                                  {"attempt", 2},
                                  {"message", "fake upstream failure"},
                                  {"next", 1798402698141}}}}),
       {R"({"kind":"api_retry","attempt":2,"max_retries":0,"retry_delay_ms":0,"error":"fake upstream failure"})"}},
      {"retry without a reason",
       event("session.status", {{"status", {{"type", "retry"}}}}),
       {R"({"kind":"api_retry","attempt":0,"max_retries":0,"retry_delay_ms":0})"}},
      {"busy", event("session.status", {{"status", {{"type", "busy"}}}}), {}},
      {"error name only",
       event("session.error", {{"error", {{"name", "ProviderAuthError"}}}}),
       {R"({"kind":"system_note","text":"ProviderAuthError","level":"error"})",
        R"({"kind":"result","is_error":true})"}},
      {"error as json",
       event("session.error", {{"error", {{"code", 7}}}}),
       {R"({"kind":"system_note","text":"{\"code\":7}","level":"error"})",
        R"({"kind":"result","is_error":true})"}},
      {"error name a number",
       event("session.error", {{"error", {{"name", 5}}}}),
       {R"({"kind":"system_note","text":"{\"name\":5}","level":"error"})",
        R"({"kind":"result","is_error":true})"}},
      {"created",
       event("session.created", {{"info", {{"id", "ses_1"}}}}),
       {R"({"kind":"init","session_id":"ses_1"})"}},
      {"updated repeats init",
       event("session.updated", {{"info", {{"id", "ses_1"}}}}),
       {R"({"kind":"init","session_id":"ses_1"})"}},
      {"session event without id", event("session.updated", {{"info", Json::object()}}), {}},
      {"session event with empty id", event("session.created", {{"info", {{"id", ""}}}}), {}},
      {"session id a number", event("session.created", {{"info", {{"id", 12}}}}), {}},
      {"question",
       event("question.asked", {{"id", "q1"}, {"questions", {{{"question", "Which?"}}}}}),
       {R"({"kind":"ask_user_question","request_id":"q1","questions":[{"question":"Which?"}]})"}},
      {"question without members",
       event("question.asked", Json::object()),
       {R"({"kind":"ask_user_question","request_id":"","questions":null})"}},
      {"permission",
       event("permission.asked",
             {{"id", "per_1"}, {"permission", "bash"}, {"metadata", {{"command", "ls"}}}}),
       {R"({"kind":"permission_request","request_id":"per_1","tool_name":"bash","input":{"command":"ls"}})"}},
      {"permission naming its tool call",
       event("permission.asked", {{"id", "per_2"},
                                  {"permission", "edit"},
                                  {"tool", {{"messageID", "m"}, {"callID", "call_7"}}}}),
       {R"({"kind":"permission_request","request_id":"per_2","tool_name":"edit","input":null,"tool_use_id":"call_7"})"}},
      {"permission with numbers",
       event("permission.asked", {{"id", 3}, {"permission", 4}}),
       {R"({"kind":"permission_request","request_id":"","tool_name":"","input":null})"}},
      {"unknown type", event("session.diff", {{"sessionID", "s"}}), {}},
      {"missing type", Json{{"properties", {{"sessionID", "s"}}}}, {}},
      {"type a number", Json{{"type", 3}, {"properties", Json::object()}}, {}},
      {"missing properties",
       Json{{"type", "session.idle"}},
       {R"({"kind":"result","is_error":false})"}},
      {"properties not an object",
       Json{{"type", "permission.asked"}, {"properties", "x"}},
       {R"({"kind":"permission_request","request_id":"","tool_name":"","input":null})"}},
      {"not an object", Json::array({1, 2}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(map_opencode_event(c.event, {})), c.want);
  }
}

Json part_event(Json part) { return event("message.part.updated", {{"sessionID", "s"}, {"part", std::move(part)}}); }

TEST(MapOpencodeEvent, PartUpdates) {
  using Texts = std::vector<std::string>;
  Json tokens = {{"input", 10}, {"output", 5}, {"cache", {{"read", 7}, {"write", 3}}}};
  std::string usage_all = R"({"kind":"usage","usage":{"input_tokens":10,"cache_creation_input_tokens":3,"cache_read_input_tokens":7,"output_tokens":5}})";
  std::string usage_no_cache = R"({"kind":"usage","usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":5}})";
  struct Case {
    const char* name;
    Json part;
    Texts want;
  } cases[] = {
      {"text unfinished", {{"type", "text"}, {"text", "Hi"}, {"time", {{"start", 1}}}}, {}},
      {"text finished", {{"type", "text"}, {"text", "Hi"}, {"time", {{"start", 1}, {"end", 2}}}},
       {R"({"kind":"assistant_text","text":"Hi"})"}},
      {"text finished empty", {{"type", "text"}, {"time", {{"end", nullptr}}}}, {R"({"kind":"assistant_text","text":""})"}},
      {"text a number", {{"type", "text"}, {"text", 5}, {"time", {{"end", 2}}}}, {R"({"kind":"assistant_text","text":""})"}},
      {"reasoning finished", {{"type", "reasoning"}, {"text", "hmm"}, {"time", {{"end", 2}}}},
       {R"({"kind":"thinking","text":"hmm"})"}},
      {"reasoning finished empty", {{"type", "reasoning"}, {"text", ""}, {"time", {{"end", 2}}}}, {}},
      {"reasoning unfinished", {{"type", "reasoning"}, {"text", "hmm"}}, {}},
      {"step-finish", {{"type", "step-finish"}, {"tokens", tokens}}, {usage_all}},
      {"step-finish without cache", {{"type", "step-finish"}, {"tokens", {{"input", 10}, {"output", 5}}}}, {usage_no_cache}},
      {"step-finish without tokens", {{"type", "step-finish"}, {"cost", 0}}, {}},
      {"step-finish bad counts",
       {{"type", "step-finish"},
        {"tokens", {{"input", -1}, {"output", 2.5}, {"cache", {{"read", "7"}, {"write", Json::parse("18446744073709551616")}}}}}},
       {R"({"kind":"usage","usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0}})"}},
      {"step-finish max count", {{"type", "step-finish"}, {"tokens", {{"input", Json::parse("18446744073709551615")}}}},
       {R"({"kind":"usage","usage":{"input_tokens":18446744073709551615,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0}})"}},
      {"tool running", {{"type", "tool"}, {"tool", "edit"}, {"callID", "c1"}, {"state", {{"status", "running"}, {"input", {{"filePath", "a"}}}}}},
       {R"({"kind":"tool_use","tool_use_id":"c1","name":"Edit","input":{"file_path":"a"}})"}},
      {"tool running without input", {{"type", "tool"}, {"tool", "bash"}, {"callID", "c1"}, {"state", {{"status", "running"}}}},
       {R"({"kind":"tool_use","tool_use_id":"c1","name":"Bash","input":null})"}},
      {"tool pending", {{"type", "tool"}, {"tool", "bash"}, {"callID", "c1"}, {"state", {{"status", "pending"}}}}, {}},
      {"tool without state", {{"type", "tool"}, {"tool", "bash"}, {"callID", "c1"}}, {}},
      {"tool status a number", {{"type", "tool"}, {"tool", "bash"}, {"state", {{"status", 1}}}}, {}},
      {"tool completed read",
       {{"type", "tool"}, {"tool", "read"}, {"callID", "c2"},
        {"state", {{"status", "completed"}, {"output", "<type>file</type><content>1: a\n2: b\n</content>"}}}},
       {R"({"kind":"tool_result","tool_use_id":"c2","content":"1\ta\n2\tb","is_error":false})"}},
      {"tool completed skill",
       {{"type", "tool"}, {"tool", "skill"}, {"callID", "c3"},
        {"state", {{"status", "completed"}, {"output", "<skill_content name=\"x\">\n  body\n</skill_content>"}}}},
       {R"({"kind":"tool_result","tool_use_id":"c3","content":"body","is_error":false})"}},
      {"tool completed bash unchanged",
       {{"type", "tool"}, {"tool", "bash"}, {"callID", "c4"}, {"state", {{"status", "completed"}, {"output", "<type>file</type>"}}}},
       {R"({"kind":"tool_result","tool_use_id":"c4","content":"<type>file</type>","is_error":false})"}},
      {"tool completed Read not cleaned",
       {{"type", "tool"}, {"tool", "Read"}, {"callID", "c5"},
        {"state", {{"status", "completed"}, {"output", "<type>file</type><content>1: a</content>"}}}},
       {R"({"kind":"tool_result","tool_use_id":"c5","content":"<type>file</type><content>1: a</content>","is_error":false})"}},
      {"tool completed without output", {{"type", "tool"}, {"tool", "bash"}, {"callID", "c6"}, {"state", {{"status", "completed"}}}},
       {R"({"kind":"tool_result","tool_use_id":"c6","content":"","is_error":false})"}},
      {"tool error", {{"type", "tool"}, {"tool", "bash"}, {"callID", 7}, {"state", {{"status", "error"}, {"error", "denied"}}}},
       {R"({"kind":"tool_result","tool_use_id":"","content":"denied","is_error":true})"}},
      {"other part type", {{"type", "step-start"}}, {}},
      {"type missing", {{"text", "x"}, {"time", {{"end", 1}}}}, {}},
      {"type a number", {{"type", 1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(map_opencode_event(part_event(c.part), {})), c.want);
  }
  EXPECT_TRUE(map_opencode_event(event("message.part.updated", {{"sessionID", "s"}}), {}).empty());
}

TEST(MapOpencodeEvent, Deltas) {
  using Texts = std::vector<std::string>;
  PartTypes reasoning = {{"p1", "reasoning"}};
  PartTypes text = {{"p1", "text"}};
  struct Case {
    const char* name;
    Json properties;
    const PartTypes* types;
    Texts want;
  } cases[] = {
      {"reasoning part with text field", {{"partID", "p1"}, {"field", "text"}, {"delta", "a"}}, &reasoning,
       {R"({"kind":"thinking_delta","text":"a"})"}},
      {"unknown part with text field", {{"partID", "p1"}, {"field", "text"}, {"delta", "a"}}, nullptr,
       {R"({"kind":"assistant_delta","text":"a"})"}},
      {"reasoning field whatever the map", {{"partID", "p1"}, {"field", "reasoning"}, {"delta", "b"}}, &text,
       {R"({"kind":"thinking_delta","text":"b"})"}},
      {"other field", {{"partID", "p1"}, {"field", "title"}, {"delta", "c"}}, &text, {}},
      {"no field", {{"partID", "p1"}, {"delta", "c"}}, nullptr, {}},
      {"no field, reasoning part", {{"partID", "p1"}, {"delta", "c"}}, &reasoning, {R"({"kind":"thinking_delta","text":"c"})"}},
      {"empty delta still an event", {{"partID", "p1"}, {"field", "text"}, {"delta", ""}}, nullptr,
       {R"({"kind":"assistant_delta","text":""})"}},
      {"delta a number", {{"field", "text"}, {"delta", 3}}, nullptr, {R"({"kind":"assistant_delta","text":""})"}},
      {"partID a number", {{"partID", 1}, {"field", "text"}, {"delta", "d"}}, &reasoning,
       {R"({"kind":"assistant_delta","text":"d"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartTypes none;
    EXPECT_EQ(texts(map_opencode_event(event("message.part.delta", c.properties), c.types ? *c.types : none)), c.want);
  }
}

TEST(OpencodeTaskChildSession, Cases) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  auto tool = [](Json part) { return part_event(std::move(part)); };
  struct Case {
    const char* name;
    Json event;
    Pair want;
  } cases[] = {
      {"task with child", tool({{"type", "tool"}, {"tool", "task"}, {"callID", "c1"}, {"state", {{"metadata", {{"sessionId", "ses_c"}}}}}}),
       std::make_pair(std::string("ses_c"), std::string("c1"))},
      {"no session yet", tool({{"type", "tool"}, {"tool", "task"}, {"callID", "c1"}, {"state", {{"status", "pending"}}}}), std::nullopt},
      {"empty session", tool({{"type", "tool"}, {"tool", "task"}, {"callID", "c1"}, {"state", {{"metadata", {{"sessionId", ""}}}}}}),
       std::nullopt},
      {"other tool", tool({{"type", "tool"}, {"tool", "bash"}, {"callID", "c1"}, {"state", {{"metadata", {{"sessionId", "s"}}}}}}),
       std::nullopt},
      {"empty call id", tool({{"type", "tool"}, {"tool", "task"}, {"callID", ""}, {"state", {{"metadata", {{"sessionId", "s"}}}}}}),
       std::nullopt},
      {"not a part", event("session.idle", {{"sessionID", "s"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opencode_task_child_session(c.event), c.want);
  }
}

TEST(OpencodePermissionRequest, SameMembersAsTheDisplayEvent) {
  Json props = {{"id", "per_1"},
                {"permission", "bash"},
                {"metadata", {{"command", "ls"}}},
                {"sessionID", "s"},
                {"tool", {{"messageID", "m"}, {"callID", "call_1"}}}};
  Json record = opencode_permission_request(props);
  EXPECT_EQ(
      record,
      Json::parse(
          R"({"kind":"permission_request","request_id":"per_1","tool_name":"bash","input":{"command":"ls"},"tool_use_id":"call_1"})"));
  auto mapped = map_opencode_event(event("permission.asked", props), {});
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(session::display_event_to_value(mapped[0]), record);
  EXPECT_EQ(opencode_permission_request(Json::object()).size(), 4u);
}

TEST(OpencodeEventSessionId, ReadsTheThreePlaces) {
  struct Case {
    const char* name;
    Json event;
    std::optional<std::string> want;
  } cases[] = {
      {"sessionID", event("x", {{"sessionID", "a"}, {"part", {{"sessionID", "b"}}}}), "a"},
      {"part.sessionID", event("x", {{"part", {{"sessionID", "b"}}}, {"info", {{"id", "c"}}}}), "b"},
      {"info.id", event("session.updated", {{"info", {{"id", "c"}}}}), "c"},
      {"sessionID not a string", event("x", {{"sessionID", 1}, {"info", {{"id", "c"}}}}), "c"},
      {"none", event("server.connected", Json::object()), std::nullopt},
      {"no properties", Json{{"type", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opencode_event_session_id(c.event), c.want);
  }
}

TEST(OpencodeDataLine, Cases) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Json> want;
  } cases[] = {
      {"data", R"(data: {"type":"x"})", Json{{"type", "x"}}},
      {"no space", R"(data:{"a":1})", Json{{"a", 1}}},
      {"padded", "data:   [1]  \r", Json::array({1})},
      {"empty payload", "data:   ", std::nullopt},
      {"too short", "data", std::nullopt},
      {"broken json", "data: {", std::nullopt},
      {"event name", "event: message", std::nullopt},
      {"comment", ": keep-alive", std::nullopt},
      {"upper case", "DATA: {}", std::nullopt},
      {"invalid utf-8 in string", "data: \"\xff\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opencode_data_line(c.line), c.want);
  }
}

}  // namespace
}  // namespace tw::opencode
