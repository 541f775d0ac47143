#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/dsh/dsh.h"

namespace tw::dsh {
namespace {

// Task 5 owns "main" and the sub-agents under it; task 6 owns "other" and "other2".
DshRoutes routes() {
  DshRoutes r;
  r.sessions = {{"main", 5}, {"other", 6}, {"other2", 6}, {"subbound", 5}};
  r.subagent_parents = {{"sub", "main"},        {"sub2", "main"},       {"subsub", "sub"},
                        {"orphan", "nowhere"},  {"subbound", "main"},   {"sub6", "other"}};
  r.subagent_tool_calls = {{"sub", "call_sub"}};
  r.pending_subagent_call = {{5, "call_pending"}};
  return r;
}

Json actions_value(const DshTaskActions& actions) {
  Json out = Json::array();
  for (const auto& [task, action] : actions) out.push_back({task, dsh_task_action_to_value(action)});
  return out;
}

std::string session_event(std::string_view session, std::string_view type, std::string_view data) {
  return R"({"type":"session/event","sessionId":")" + std::string(session) + R"(","event":{"type":")" +
         std::string(type) + R"(","data":)" + std::string(data) + "}}";
}

struct Case {
  const char* name;
  std::string payload;
  std::string expect;  // JSON array of [task, action]
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json payload = Json::parse(c.payload);
    EXPECT_EQ(actions_value(map_dsh_event(routes(), "rpc9", payload)), Json::parse(c.expect));
  }
}

TEST(DshEventMap, PayloadTypesAndRouting) {
  run({
      {"no type", R"({"sessionId":"main"})", "[]"},
      {"type not a text", R"({"type":7,"sessionId":"main"})", "[]"},
      {"unknown type", R"({"type":"host/whatever","sessionId":"main"})", "[]"},
      {"payload not an object", R"([1,2])", "[]"},
      {"session in no table",
       session_event("stranger", "assistant/chunk",
                     R"({"chunk":{"type":"text-delta","text":"x"}})"),
       "[]"},
      {"session id a number",
       R"({"type":"session/event","sessionId":5,"event":{"type":"turn/end","data":{}}})", "[]"},
      {"event type missing", R"({"type":"session/event","sessionId":"main","event":{"data":{}}})",
       "[]"},
      {"text delta",
       session_event("main", "assistant/chunk", R"({"chunk":{"type":"text-delta","text":"Hel"}})"),
       R"([[5,{"action":"emit","event":{"kind":"assistant_text","text":"Hel"}}]])"},
      {"text delta without text",
       session_event("main", "assistant/chunk", R"({"chunk":{"type":"text-delta"}})"),
       R"([[5,{"action":"emit","event":{"kind":"assistant_text","text":""}}]])"},
      {"text delta with a number",
       session_event("main", "assistant/chunk", R"({"chunk":{"type":"text-delta","text":12}})"),
       R"([[5,{"action":"emit","event":{"kind":"assistant_text","text":""}}]])"},
      {"reasoning delta",
       session_event("other2", "assistant/chunk",
                     R"({"chunk":{"type":"reasoning-delta","text":"hm"}})"),
       R"([[6,{"action":"emit","event":{"kind":"thinking","text":"hm"}}]])"},
      {"other chunk type",
       session_event("main", "assistant/chunk",
                     R"({"chunk":{"type":"tool-input-delta","text":"{"}})"),
       "[]"},
      {"usage of a main session",
       session_event("main", "assistant/message",
                     R"({"usage":{"inputTokens":10,"outputTokens":-1,"cacheReadTokens":"3"}})"),
       R"([[5,{"action":"emit","event":{"kind":"usage","usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0}}}]])"},
      {"usage null still reports", session_event("main", "assistant/message", R"({"usage":null})"),
       R"([[5,{"action":"emit","event":{"kind":"usage","usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0}}}]])"},
      {"message without usage",
       session_event("main", "assistant/message",
                     R"({"message":{"content":[{"type":"text","text":"x"}]}})"),
       "[]"},
      {"usage of a sub-agent",
       session_event("sub", "assistant/message", R"({"usage":{"inputTokens":10}})"), "[]"},
      {"usage of a bound sub-agent",
       session_event("subbound", "assistant/message", R"({"usage":{"inputTokens":10}})"), "[]"},
      {"sub-agent text under its call",
       session_event("sub", "assistant/chunk", R"({"chunk":{"type":"text-delta","text":"s"}})"),
       R"([[5,{"action":"emit","event":{"kind":"assistant_text","text":"s","parentToolUseId":"call_sub"}}]])"},
      {"sub-agent without a call of its own takes the latest",
       session_event("sub2", "assistant/chunk",
                     R"({"chunk":{"type":"reasoning-delta","text":"r"}})"),
       R"([[5,{"action":"emit","event":{"kind":"thinking","text":"r","parentToolUseId":"call_pending"}}]])"},
      {"sub-agent of a task without subagent calls is dropped",
       session_event("sub6", "assistant/chunk", R"({"chunk":{"type":"text-delta","text":"x"}})"),
       "[]"},
      {"sub-agent of a sub-agent reaches nothing",
       session_event("subsub", "assistant/chunk", R"({"chunk":{"type":"text-delta","text":"x"}})"),
       "[]"},
      {"sub-agent whose parent is unknown", session_event("orphan", "turn/end", "{}"), "[]"},
      {"bound sub-agent carries no parent call",
       session_event("subbound", "assistant/chunk",
                     R"({"chunk":{"type":"text-delta","text":"b"}})"),
       R"([[5,{"action":"emit","event":{"kind":"assistant_text","text":"b"}}]])"},
      {"tool call with JSON arguments",
       session_event("main", "tool/call",
                     R"({"callId":"c1","name":"read","arguments":"{\"path\":\"a\"}"})"),
       R"([[5,{"action":"emit","event":{"kind":"tool_use","tool_use_id":"c1","name":"Read","input":{"path":"a"}}}]])"},
      {"tool call of a sub-agent",
       session_event("sub", "tool/call", R"({"callId":"c2","name":"grep","arguments":"[1]"})"),
       R"([[5,{"action":"emit","event":{"kind":"tool_use","tool_use_id":"c2","name":"Grep","input":[1],"parentToolUseId":"call_sub"}}]])"},
      {"tool call with broken JSON",
       session_event("main", "tool/call",
                     R"({"callId":"c1","name":"bash","arguments":"{\"cmd\":"})"),
       R"([[5,{"action":"emit","event":{"kind":"tool_use","tool_use_id":"c1","name":"bash","input":{"_raw":"{\"cmd\":"}}}]])"},
      {"tool call arguments an object, not a text",
       session_event("main", "tool/call", R"({"callId":"c1","name":"edit","arguments":{"a":1}})"),
       R"([[5,{"action":"emit","event":{"kind":"tool_use","tool_use_id":"c1","name":"Edit","input":{"_raw":""}}}]])"},
      {"tool call without anything", session_event("main", "tool/call", "{}"),
       R"([[5,{"action":"emit","event":{"kind":"tool_use","tool_use_id":"","name":"","input":{"_raw":""}}}]])"},
      {"ask_user_question call is not shown",
       session_event("main", "tool/call",
                     R"({"callId":"q","name":"ask_user_question","arguments":"{}"})"),
       "[]"},
      {"tool result: callId wins over the part's id",
       session_event(
           "main", "tool/result",
           R"({"callId":"c1","message":{"content":[{"type":"tool-result","toolCallId":"c9","content":[{"type":"text","text":"ok"}]}]}})"),
       R"([[5,{"action":"emit","event":{"kind":"tool_result","tool_use_id":"c1","content":"ok","is_error":false}}]])"},
      {"tool result: source call id, text and result parts joined",
       session_event(
           "sub", "tool/result",
           R"({"message":{"source":{"callId":"c3"},"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"tool-result","content":[{"type":"text","text":"b"},{"type":"text","text":5},{"type":"text","text":"c"}]},{"type":"tool-result","content":"x"}]}})"),
       R"([[5,{"action":"emit","event":{"kind":"tool_result","tool_use_id":"c3","content":"abc","is_error":false,"parentToolUseId":"call_sub"}}]])"},
      {"tool result: first part's id, error part",
       session_event(
           "main", "tool/result",
           R"({"message":{"content":[{"type":"tool-result","toolCallId":"c4","isError":true,"content":[{"type":"text","text":"boom"}]}]}})"),
       R"([[5,{"action":"emit","event":{"kind":"tool_result","tool_use_id":"c4","content":"boom","is_error":true}}]])"},
      {"tool result: data error, content not an array",
       session_event("main", "tool/result",
                     R"({"callId":"c5","error":{"m":1},"message":{"content":"text"}})"),
       R"([[5,{"action":"emit","event":{"kind":"tool_result","tool_use_id":"c5","content":"","is_error":true}}]])"},
      {"tool result: null error, message error flag",
       session_event("main", "tool/result",
                     R"({"callId":"c6","error":null,"message":{"isError":true,"content":[]}})"),
       R"([[5,{"action":"emit","event":{"kind":"tool_result","tool_use_id":"c6","content":"","is_error":true}}]])"},
      {"tool result: nothing at all", session_event("main", "tool/result", "null"),
       R"([[5,{"action":"emit","event":{"kind":"tool_result","tool_use_id":"","content":"","is_error":false}}]])"},
      {"tool result: wrapped read",
       session_event(
           "main", "tool/result",
           R"({"callId":"r","message":{"content":[{"type":"tool-result","toolCallId":"r","content":[{"type":"text","text":"<path>/a</path>\n<type>file</type>\n<content>\n1: x\n2: y\n</content>"}]}]}})"),
       R"([[5,{"action":"emit","event":{"kind":"tool_result","tool_use_id":"r","content":"1\tx\n2\ty","is_error":false}}]])"},
      {"turn end", session_event("main", "turn/end", R"({"reason":{"kind":"stop"}})"),
       R"([[5,{"action":"end_turn"}]])"},
      {"turn end without data", session_event("other", "turn/end", "null"),
       R"([[6,{"action":"end_turn"}]])"},
      {"cancelled turn end",
       session_event("main", "turn/end", R"({"reason":{"kind":"cancelled"}})"),
       R"([[5,{"action":"end_turn","cancelled":true}]])"},
      {"failed turn without message",
       session_event("main", "turn/end", R"({"reason":{"kind":"error"}})"),
       R"([[5,{"action":"emit","event":{"kind":"system_note","text":"dsh 回合失败","level":"error"}}],[5,{"action":"mark_turn_failed"}],[5,{"action":"end_turn"}]])"},
      {"failed turn with message",
       session_event("main", "turn/end",
                     R"({"reason":{"kind":"error","error":{"message":"quota"}}})"),
       R"([[5,{"action":"emit","event":{"kind":"system_note","text":"quota","level":"error"}}],[5,{"action":"mark_turn_failed"}],[5,{"action":"end_turn"}]])"},
      {"failed turn with a numeric message",
       session_event("main", "turn/end", R"({"reason":{"kind":"error","error":{"message":429}}})"),
       R"([[5,{"action":"emit","event":{"kind":"system_note","text":"dsh 回合失败","level":"error"}}],[5,{"action":"mark_turn_failed"}],[5,{"action":"end_turn"}]])"},
      {"turn end of a sub-agent",
       session_event("sub", "turn/end", R"({"reason":{"kind":"error"}})"), "[]"},
      {"other session event", session_event("main", "session/compacted", "{}"), "[]"},
  });
}

TEST(DshEventMap, ContextInjections) {
  run({
      {"plugin with sections", session_event("main", "user/message",
        R"({"source":{"kind":"plugin","plugin":"git","sections":[{"name":"b","text":"main"},{"name":3},{"name":"c"}],"entries":[{"name":"e"}]},"content":[{"type":"text","text":"t1"},{"type":"text","text":"t2"}]})"),
       R"([[5,{"action":"emit","event":{"kind":"context_injection","label":"git","source":"git","items":[{"name":"b","text":"main"},{"name":"c","text":""}],"text":"t1t2"}}]])"},
      {"system prompt plugin", session_event("main", "user/message", R"({"source":{"kind":"plugin","plugin":"dsh-system-prompt"}})"),
       R"([[5,{"action":"emit","event":{"kind":"context_injection","label":"上下文注入","source":"dsh-system-prompt","items":[],"text":""}}]])"},
      {"plugin without name", session_event("main", "user/message", R"({"source":{"kind":"plugin","plugin":""}})"),
       R"([[5,{"action":"emit","event":{"kind":"context_injection","label":"上下文注入","source":"plugin","items":[],"text":""}}]])"},
      {"skill catalog with entries", session_event("main", "user/message", R"({"source":{"kind":"skill-catalog","entries":[{"name":"pdf","description":"PDFs"}]}})"),
       R"([[5,{"action":"emit","event":{"kind":"context_injection","label":"技能","source":"skill-catalog","items":[{"name":"pdf","text":"PDFs"}],"text":""}}]])"},
      {"sections not qualifying hide entries", session_event("main", "user/message", R"({"source":{"kind":"agent-instructions","sections":[],"entries":[{"name":"x"}]}})"),
       R"([[5,{"action":"emit","event":{"kind":"context_injection","label":"工作区指令","source":"agent-instructions","items":[],"text":""}}]])"},
      {"unknown kind", session_event("main", "user/message", R"({"source":{"kind":"memory"}})"),
       R"([[5,{"action":"emit","event":{"kind":"context_injection","label":"上下文注入","source":"memory","items":[],"text":""}}]])"},
      {"the user's own message", session_event("main", "user/message", R"({"source":{"kind":"user"},"content":[{"type":"text","text":"hi"}]})"), "[]"},
      {"a message sent over RPC", session_event("main", "user/message", R"({"source":{"kind":"user-rpc"}})"), "[]"},
      {"no source", session_event("main", "user/message", R"({"content":[]})"), "[]"},
      {"kind not a text", session_event("main", "user/message", R"({"source":{"kind":1}})"), "[]"},
      {"injection into a sub-agent", session_event("sub", "user/message", R"({"source":{"kind":"plugin","plugin":"p"}})"), "[]"},
  });
}

TEST(DshEventMap, ApprovalsQuestionsAndStreamErrors) {
  run({
      {"approval",
       R"({"type":"approval/requested","sessionId":"main","approvalId":"a1","toolName":"write","callId":"c1","reason":"why"})",
       R"([[5,{"action":"open_interaction","rpc_id":"rpc9","pending":{"approval":{"session_id":"main","approval_id":"a1"}},
           "event":{"kind":"permission_request","request_id":"rpc9","tool_name":"write","input":{"approvalId":"a1","callId":"c1","reason":"why"},"tool_use_id":"c1"}}]])"},
      {"approval of a sub-agent goes to the parent's task",
       R"({"type":"approval/requested","sessionId":"sub","approvalId":5,"callId":7})",
       R"([[5,{"action":"open_interaction","rpc_id":"rpc9","pending":{"approval":{"session_id":"sub","approval_id":""}},
           "event":{"kind":"permission_request","request_id":"rpc9","tool_name":"","input":{"approvalId":""}}}]])"},
      {"approval of an unknown session", R"({"type":"approval/requested","approvalId":"a1"})",
       "[]"},
      {"approval of a sub-agent of a sub-agent",
       R"({"type":"approval/requested","sessionId":"subsub","approvalId":"a1"})", "[]"},
      {"question",
       R"({"type":"question/requested","sessionId":"other","questions":[{"id":"q1","question":"Color?","options":[{"label":"Red"}],"multiSelect":true},{"id":2},{"id":"q3","header":"H","multiSelect":"yes"}]})",
       R"([[6,{"action":"open_interaction","rpc_id":"rpc9","pending":{"question":{"session_id":"other"}},
           "event":{"kind":"ask_user_question","request_id":"rpc9","questions":[
             {"id":"q1","header":"DeepSeek Harness","question":"Color?","multiSelect":true,"options":[{"label":"Red"}]},
             {"id":"q3","header":"H","question":"","multiSelect":false,"options":[]}]}}]])"},
      {"question whose questions all lack a text id",
       R"({"type":"question/requested","sessionId":"main","questions":[{"id":1},{}]})", "[]"},
      {"questions not an array",
       R"({"type":"question/requested","sessionId":"main","questions":{"id":"q"}})", "[]"},
      {"question of a sub-agent",
       R"({"type":"question/requested","sessionId":"sub2","questions":[{"id":"q"}]})",
       R"([[5,{"action":"open_interaction","rpc_id":"rpc9","pending":{"question":{"session_id":"sub2"}},
           "event":{"kind":"ask_user_question","request_id":"rpc9","questions":[{"id":"q","header":"DeepSeek Harness","question":"","multiSelect":false,"options":[]}]}}]])"},
      {"approval resolved", R"({"type":"approval/resolved","sessionId":"main","approvalId":"a1"})",
       R"([[5,{"action":"resolve_interaction","key":"rpc9","approval_id":"a1"}]])"},
      {"approval resolved without id",
       R"({"type":"approval/resolved","sessionId":"sub","approvalId":3})",
       R"([[5,{"action":"resolve_interaction","key":"rpc9"}]])"},
      {"resolved without a text session", R"({"type":"approval/resolved","approvalId":"a1"})",
       "[]"},
      {"question resolved by its own rpc id",
       R"({"type":"question/resolved","sessionId":"other","questionRpcId":"rpc3"})",
       R"([[6,{"action":"resolve_interaction","key":"rpc3"}]])"},
      {"question resolved without rpc id", R"({"type":"question/resolved","sessionId":"other"})",
       R"([[6,{"action":"resolve_interaction","key":"rpc9"}]])"},
  });
}

TEST(DshEventMap, StreamErrorReachesEverySession) {
  // Two tasks with four sessions ("subbound" is bound to task 5 as well): three actions each.
  auto actions = map_dsh_event(routes(), "r", Json::parse(R"({"type":"stream/error"})"));
  ASSERT_EQ(actions.size(), 12u);
  std::map<int64_t, int> per_task;
  for (size_t i = 0; i < actions.size(); i += 3) {
    per_task[actions[i].first]++;
    EXPECT_EQ(dsh_task_action_to_value(actions[i].second)["event"]["text"], "dsh 流式连接错误");
    EXPECT_TRUE(std::holds_alternative<act::MarkTurnFailed>(actions[i + 1].second));
    EXPECT_TRUE(std::holds_alternative<act::EndTurn>(actions[i + 2].second));
  }
  EXPECT_EQ(per_task, (std::map<int64_t, int>{{5, 2}, {6, 2}}));

  DshRoutes three;
  three.sessions = {{"a", 1}, {"b", 2}, {"c", 2}};
  EXPECT_EQ(map_dsh_event(three, "r", Json::parse(R"({"type":"stream/error"})")).size(), 9u);
  struct Case { const char* payload; const char* text; };
  for (const Case& c : {Case{R"({"type":"stream/error","message":"gone","error":{"message":"x"}})", "gone"},
                        Case{R"({"type":"stream/error","message":1,"error":{"message":"closed"}})", "closed"},
                        Case{R"({"type":"stream/error","error":"closed"})", "dsh 流式连接错误"}}) {
    SCOPED_TRACE(c.payload);
    auto out = map_dsh_event(three, "r", Json::parse(c.payload));
    EXPECT_EQ(dsh_task_action_to_value(out.front().second)["event"]["text"], c.text);
  }
  EXPECT_TRUE(map_dsh_event(DshRoutes{}, "r", Json::parse(R"({"type":"stream/error"})")).empty());
}

TEST(DshEventMap, ToolNamesAreExact) {
  struct Case { const char* in; const char* out; };
  for (const Case& c : {Case{"read", "Read"}, Case{"write", "Write"}, Case{"edit", "Edit"},
                        Case{"str_replace_editor", "Edit"}, Case{"glob", "Glob"}, Case{"grep", "Grep"},
                        Case{"Read", "Read"}, Case{"READ", "READ"}, Case{"read ", "read "}, Case{"bash", "bash"},
                        Case{"", ""}, Case{"subagent", "subagent"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_dsh_tool_name(c.in), c.out);
  }
}

TEST(DshEventMap, ToolInput) {
  struct Case { const char* name; Json arguments; bool absent; Json expect; };
  const std::vector<Case> cases = {
      {"object text", "{\"a\":[1,2]}", false, Json::parse(R"({"a":[1,2]})")},
      {"JSON text of a string", "\"s\"", false, "s"},
      {"broken", "{\"a\":", false, Json::parse(R"({"_raw":"{\"a\":"})")},
      {"empty", "", false, Json::parse(R"({"_raw":""})")},
      {"not a text", 12, false, Json::parse(R"({"_raw":""})")},
      {"absent", nullptr, true, Json::parse(R"({"_raw":""})")},
      {"trailing garbage", "{} x", false, Json::parse(R"({"_raw":"{} x"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_dsh_tool_input(c.absent ? nullptr : &c.arguments), c.expect);
  }
}

TEST(DshEventMap, ReadWrapper) {
  const std::string header = "</path>\n<type>file</type>\n<content>\n";
  auto wrap = [&](std::string body) { return "<path>/w/a.txt" + header + body + "\n</content>"; };
  struct Case { const char* name; std::string in; std::string out; };
  const std::vector<Case> cases = {
      {"two numbered lines", wrap("1: x\n2: y"), "1\tx\n2\ty"},
      {"notes and blank lines stay", wrap("1: x\n\n(End of file)"), "1\tx\n\n(End of file)"},
      {"only the first separator counts", wrap("10: a: b"), "10\ta: b"},
      {"without the trailer kept whole", "<path>/a" + header + "1: x", "<path>/a" + header + "1: x"},
      {"without the header kept whole", "<path>/a</path>\n1: x\n</content>", "<path>/a</path>\n1: x\n</content>"},
      {"not starting with <path>", " <path>/a" + header + "1: x\n</content>", " <path>/a" + header + "1: x\n</content>"},
      {"a line neither numbered nor a note: the body", wrap("1: x\nplain"), "1: x\nplain"},
      {"a line with letters before the separator", wrap("1: x\nab: y"), "1: x\nab: y"},
      {"a line with nothing before the separator", wrap("1: x\n: y"), "1: x\n: y"},
      {"no numbered line: the body", wrap("(empty file)"), "(empty file)"},
      {"empty body", "<path>/a" + header + "\n</content>", ""},
      {"wrapped twice: the outer wrapper only", wrap(wrap("1: x")), wrap("1: x")},
      {"not wrapped", "1: x\n2: y", "1: x\n2: y"},
      {"shorter than the trailer", "<path>" + header + "</c>", "<path>" + header + "</c>"},
      {"header right after <path>", "<path>" + header + "1: x\n</content>", "1\tx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_dsh_read_wrapper(c.in), c.out);
  }
}

TEST(DshEventMap, Questions) {
  EXPECT_EQ(normalize_dsh_question(Json::parse(R"({"id":"q","header":7,"question":["x"],"multiSelect":1,"options":"any"})")),
            Json::parse(R"({"id":"q","header":"DeepSeek Harness","question":"","multiSelect":false,"options":"any"})"));
  EXPECT_FALSE(normalize_dsh_question(Json::parse(R"({"id":3})")));
  EXPECT_FALSE(normalize_dsh_question(Json::parse(R"("q")")));

  EXPECT_EQ(dsh_option_labels(Json::parse(R"([{"label":"A"},{"label":1},"B",{"label":"C"}])")),
            (std::vector<std::string>{"A", "C"}));
  struct Case { const char* name; Json value; std::vector<std::string> labels; Json expect; };
  const std::vector<Case> cases = {
      {"blank text", "   ", {"A"}, Json::parse(R"({"id":"q","selected":[]})")},
      {"full-width blank text", "\u3000 ", {}, Json::parse(R"({"id":"q","selected":[]})")},
      {"text keeps its spaces", " A ", {"A"}, Json::parse(R"({"id":"q","selected":[],"custom":" A "})")},
      {"text equal to a label is still custom", "A", {"A"}, Json::parse(R"({"id":"q","selected":[],"custom":"A"})")},
      {"labels once, in answer order", Json::parse(R"(["B","A","B","other",3," "])"), {"A", "B"},
       Json::parse(R"({"id":"q","selected":["B","A"],"custom":"other"})")},
      {"no labels", Json::parse(R"(["x","y"])"), {}, Json::parse(R"({"id":"q","selected":[],"custom":"x, y"})")},
      {"number", 5, {"A"}, Json::parse(R"({"id":"q","selected":[]})")},
      {"object", Json::parse(R"({"A":true})"), {"A"}, Json::parse(R"({"id":"q","selected":[]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dsh_answer_entry("q", c.value, c.labels), c.expect);
  }
  // Looked up by the question's text before its id; the id falls back to the text.
  Json question = Json::parse(R"({"id":"q1","question":"Color?","options":[{"label":"Red"}]})");
  EXPECT_EQ(dsh_question_answer(question, Json::parse(R"({"Color?":["Red","pink"],"q1":"ignored"})")),
            Json::parse(R"({"id":"q1","selected":["Red"],"custom":"pink"})"));
  EXPECT_EQ(dsh_question_answer(question, Json::parse(R"({"q1":"Red"})")),
            Json::parse(R"({"id":"q1","selected":[],"custom":"Red"})"));
  EXPECT_EQ(dsh_question_answer(Json::parse(R"({"question":"Size?"})"), Json::parse(R"({"Size?":"XL"})")),
            Json::parse(R"({"id":"Size?","selected":[],"custom":"XL"})"));
  EXPECT_EQ(dsh_question_answer(Json::parse(R"({"id":1})"), Json::parse("[]")),
            Json::parse(R"({"id":"","selected":[]})"));
}

}  // namespace
}  // namespace tw::dsh
