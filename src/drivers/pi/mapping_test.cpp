#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "drivers/pi/pi.h"

namespace tw::pi {
namespace {

// What one line maps to, written compactly: each item as its kind and, for display
// events, the event's JSON.
std::vector<std::string> describe(const std::vector<PiInbound>& items) {
  std::vector<std::string> out;
  for (auto& it : items) {
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, in::Display>)
            out.push_back(session::display_event_to_value(x.event).dump());
          else if constexpr (std::is_same_v<T, in::Settled>)
            out.push_back("Settled");
          else if constexpr (std::is_same_v<T, in::TurnFailed>)
            out.push_back("TurnFailed");
          else if constexpr (std::is_same_v<T, in::ModelFailed>)
            out.push_back("ModelFailed " + x.message);
          else if constexpr (std::is_same_v<T, in::Retrying>)
            out.push_back("Retrying " + session::display_event_to_value(x.note).dump());
          else if constexpr (std::is_same_v<T, in::GaveUp>)
            out.push_back("GaveUp " + x.message);
          else if constexpr (std::is_same_v<T, in::Response>)
            out.push_back("Response " + x.id +
                          (x.success ? " ok " + x.data->dump() : " err " + x.error) +
                          (x.command.empty() ? "" : " (" + x.command + ")"));
          else if constexpr (std::is_same_v<T, in::BridgeHandshake>)
            out.push_back("Handshake v" + std::to_string(x.report.version));
          else if constexpr (std::is_same_v<T, in::UiPrompt>)
            out.push_back(std::string(x.is_question ? "Question " : "Permission ") +
                          session::display_event_to_value(x.event).dump());
          else if constexpr (std::is_same_v<T, in::UiUnsupported>)
            out.push_back("Unsupported " + x.request_id + " " + x.method);
        },
        it);
  }
  return out;
}

std::string ask_prefill(int questions) {
  nlohmann::json qs = nlohmann::json::array();
  for (int i = 0; i < questions; ++i)
    qs.push_back({{"id", "q" + std::to_string(i)},
                  {"header", "H"},
                  {"question", "Q?"},
                  {"options", {{{"label", "a"}}, {{"label", "b"}}}}});
  return nlohmann::json{{"protocol", "tarnwheel.pi.ask"}, {"version", 1}, {"questions", qs}}.dump();
}

TEST(MapPiEvent, Table) {
  struct Case {
    const char* name;
    nlohmann::json line;
    std::vector<std::string> want;
  };
  const std::string brain = "\xF0\x9F\xA7\xA0  Session backfill complete: 12 entries";
  std::vector<Case> cases = {
      {"no type", {{"x", 1}}, {}},
      {"type not text", {{"type", 3}}, {}},
      {"empty text delta",
       {{"type", "message_update"}, {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", ""}}}},
       {}},
      {"text delta",
       {{"type", "message_update"}, {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "Hi"}}}},
       {R"({"kind":"assistant_text","text":"Hi"})"}},
      {"thinking delta",
       {{"type", "message_update"}, {"assistantMessageEvent", {{"type", "thinking_delta"}, {"delta", "hm"}}}},
       {R"({"kind":"thinking","text":"hm"})"}},
      {"assistant error with object error falls back to reason",
       {{"type", "message_update"},
        {"assistantMessageEvent", {{"type", "error"}, {"error", {{"x", 1}}}, {"reason", "aborted"}}}},
       {R"({"kind":"system_note","level":"error","text":"aborted"})", "TurnFailed"}},
      {"assistant error without text", {{"type", "message_update"}, {"assistantMessageEvent", {{"type", "error"}}}},
       {R"({"kind":"system_note","level":"error","text":"Pi assistant error"})", "TurnFailed"}},
      {"missing assistant event", {{"type", "message_update"}}, {}},
      {"retry ok", {{"type", "auto_retry_end"}, {"success", true}}, {}},
      {"retry without success", {{"type", "auto_retry_end"}}, {}},
      {"retry failed", {{"type", "auto_retry_end"}, {"success", false}}, {"GaveUp Pi automatic retry failed"}},
      {"retry failed with the provider's text",
       {{"type", "auto_retry_end"}, {"success", false}, {"attempt", 3}, {"finalError", "500 boom"}},
       {"GaveUp 500 boom"}},
      {"retry scheduled",
       {{"type", "auto_retry_start"}, {"attempt", 2}, {"maxAttempts", 3}, {"delayMs", 4000}, {"errorMessage", "500 boom"}},
       {R"(Retrying {"attempt":2,"error":"500 boom","error_status":500,"kind":"api_retry","max_retries":3,"retry_delay_ms":4000})"}},
      {"retry of a text without a status",
       {{"type", "auto_retry_start"}, {"attempt", 1}, {"maxAttempts", 3}, {"delayMs", 2000}, {"errorMessage", "fetch failed"}},
       {R"(Retrying {"attempt":1,"error":"fetch failed","kind":"api_retry","max_retries":3,"retry_delay_ms":2000})"}},
      {"retry without a reason", {{"type", "auto_retry_start"}, {"attempt", 1}},
       {R"(Retrying {"attempt":1,"kind":"api_retry","max_retries":0,"retry_delay_ms":0})"}},
      {"failed model call",
       {{"type", "message_end"},
        {"message", {{"role", "assistant"}, {"stopReason", "error"}, {"errorMessage", "401 Incorrect API key provided"}}}},
       {"ModelFailed 401 Incorrect API key provided"}},
      {"failed model call without a text",
       {{"type", "message_end"}, {"message", {{"role", "assistant"}, {"stopReason", "error"}}}},
       {"ModelFailed Pi 模型调用失败"}},
      {"finished model call",
       {{"type", "message_end"}, {"message", {{"role", "assistant"}, {"stopReason", "stop"}}}}, {}},
      {"user message end", {{"type", "message_end"}, {"message", {{"role", "user"}}}}, {}},
      {"a provider that reported no tokens",
       {{"type", "message_end"},
        {"message", {{"role", "assistant"}, {"stopReason", "stop"},
                     {"usage", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}}}}},
       {}},
      {"tokens of a call that failed count for nothing",
       {{"type", "message_end"},
        {"message", {{"role", "assistant"}, {"stopReason", "error"}, {"usage", {{"input", 9}}}}}},
       {"ModelFailed Pi 模型调用失败"}},
      {"a turn's end repeats the message's tokens and adds none",
       {{"type", "turn_end"}, {"message", {{"role", "assistant"}, {"usage", {{"input", 9}}}}}}, {}},
      {"compaction threshold", {{"type", "compaction_end"}, {"reason", "threshold"}}, {}},
      {"compaction manual", {{"type", "compaction_end"}, {"reason", "manual"}},
       {R"({"kind":"system_note","text":"对话已压缩"})"}},
      {"compaction manual empty error", {{"type", "compaction_end"}, {"reason", "manual"}, {"errorMessage", ""}},
       {R"({"kind":"system_note","level":"error","text":""})"}},
      {"extension error defaults", {{"type", "extension_error"}},
       {R"({"kind":"system_note","level":"error","text":"Pi Extension unknown extension: unknown error"})"}},
      {"question tool start hidden", {{"type", "tool_execution_start"}, {"toolCallId", "c"}, {"toolName", "ask_user_question"}},
       {}},
      {"tool start without args",
       {{"type", "tool_execution_start"}, {"toolCallId", "c1"}, {"toolName", "bash"}},
       {R"({"input":{},"kind":"tool_use","name":"bash","tool_use_id":"c1"})"}},
      {"tool start without id", {{"type", "tool_execution_start"}, {"toolName", "bash"}}, {}},
      {"tool end blocks",
       {{"type", "tool_execution_end"},
        {"toolCallId", "c1"},
        {"result", {{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, {{"type", "text"}, {"text", "b"}}}}}}},
       {R"({"content":"a\nb","is_error":false,"kind":"tool_result","tool_use_id":"c1"})"}},
      {"tool end number content, isError wrong type",
       {{"type", "tool_execution_end"}, {"toolCallId", "c1"}, {"result", {{"content", 3}}}, {"isError", "yes"}},
       {R"({"content":"3","is_error":false,"kind":"tool_result","tool_use_id":"c1"})"}},
      {"response numeric id", {{"type", "response"}, {"id", 7}, {"success", true}}, {"Response 7 ok null"}},
      {"response failure without error text", {{"type", "response"}, {"id", "tw-1"}, {"success", "true"}},
       {"Response tw-1 err Pi RPC command failed"}},
      {"response without id", {{"type", "response"}, {"success", true}}, {}},
      {"success without id but with a command", {{"type", "response"}, {"command", "x"}, {"success", true}}, {}},
      {"unknown command refused without id",
       {{"type", "response"}, {"command", "get_available_thinking_levels"}, {"success", false},
        {"error", "Unknown command: get_available_thinking_levels"}},
       {"Response  err Unknown command: get_available_thinking_levels (get_available_thinking_levels)"}},
      {"failure without id or command", {{"type", "response"}, {"success", false}, {"error", "x"}}, {}},
      {"settled", {{"type", "agent_settled"}}, {"Settled"}},
      {"agent end settles too", {{"type", "agent_end"}, {"messages", nlohmann::json::array()}}, {"Settled"}},
      {"backfill info hidden",
       {{"type", "extension_ui_request"}, {"method", "notify"}, {"notifyType", "info"}, {"message", brain}},
       {}},
      {"backfill warning shown",
       {{"type", "extension_ui_request"}, {"method", "notify"}, {"notifyType", "warning"}, {"message", brain}},
       {nlohmann::json{{"kind", "system_note"}, {"text", brain}}.dump()}},
      {"notify error level",
       {{"type", "extension_ui_request"}, {"method", "notify"}, {"notifyType", "error"}, {"message", "boom"}},
       {R"({"kind":"system_note","level":"error","text":"boom"})"}},
      {"handshake",
       {{"type", "extension_ui_request"},
        {"method", "notify"},
        {"message", std::string(kHandshakePrefix) +
                        R"({"protocol":"tarnwheel.pi.bridge","version":2,"bridgeVersion":"0.2.0","capabilities":[]})"}},
       {"Handshake v2"}},
      {"handshake missing field dropped",
       {{"type", "extension_ui_request"},
        {"method", "notify"},
        {"message", std::string(kHandshakePrefix) + R"({"protocol":"tarnwheel.pi.bridge","version":1})"}},
       {}},
      {"sub-agent completed, null tool call, negative tokens",
       {{"type", "extension_ui_request"},
        {"method", "notify"},
        {"message", std::string(kSubAgentPrefix) +
                        R"({"type":"subagents:completed","data":{"id":"a1","toolCallId":null,"durationMs":1500,"tokens":-1,"toolUses":2.5}})"}},
       {R"({"agent_id":"a1","duration_ms":1500,"kind":"pi_sub_agent_lifecycle","status":"completed"})"}},
      {"sub-agent unparsable",
       {{"type", "extension_ui_request"}, {"method", "notify"}, {"message", std::string(kSubAgentPrefix) + "{x"}},
       {R"({"kind":"system_note","level":"error","text":"Pi 子智能体事件解析失败：{x"})"}},
      {"sub-agent unknown type",
       {{"type", "extension_ui_request"},
        {"method", "notify"},
        {"message", std::string(kSubAgentPrefix) + R"({"type":"subagents:odd","data":{"id":"a"}})"}},
       {R"({"kind":"system_note","text":"未知 Pi 子智能体事件：subagents:odd"})"}},
      {"sub-agent without id",
       {{"type", "extension_ui_request"},
        {"method", "notify"},
        {"message", std::string(kSubAgentPrefix) + R"({"type":"subagents:started","data":{"id":""}})"}},
       {}},
      {"permission with bad payload",
       {{"type", "extension_ui_request"}, {"id", "u1"}, {"method", "confirm"}, {"title", kPermissionTitle}, {"message", "{"}},
       {R"(Permission {"input":{},"kind":"permission_request","request_id":"u1","tool_name":"Pi tool"})"}},
      {"permission",
       {{"type", "extension_ui_request"},
        {"id", "u2"},
        {"method", "confirm"},
        {"title", kPermissionTitle},
        {"message", R"({"toolName":"bash","input":{"command":"ls"}})"}},
       {R"(Permission {"input":{"command":"ls"},"kind":"permission_request","request_id":"u2","tool_name":"bash"})"}},
      {"question accepted",
       {{"type", "extension_ui_request"}, {"id", "u3"}, {"method", "editor"}, {"title", kQuestionTitle}, {"prefill", ask_prefill(1)}},
       {R"(Question {"kind":"ask_user_question","questions":[{"header":"H","id":"q0","multiSelect":false,"options":[{"label":"a"},{"label":"b"}],"question":"Q?"}],"request_id":"u3"})"}},
      {"five questions with id",
       {{"type", "extension_ui_request"}, {"id", "u4"}, {"method", "editor"}, {"title", kQuestionTitle}, {"prefill", ask_prefill(5)}},
       {"Unsupported u4 editor"}},
      {"five questions without id",
       {{"type", "extension_ui_request"}, {"method", "editor"}, {"title", kQuestionTitle}, {"prefill", ask_prefill(5)}},
       {}},
      {"select", {{"type", "extension_ui_request"}, {"id", 9}, {"method", "select"}}, {"Unsupported 9 select"}},
      {"unknown method", {{"type", "extension_ui_request"}, {"id", "x"}, {"method", "wizard"}}, {}},
      {"unknown type", {{"type", "agent_start"}}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(map_pi_event(c.line)), c.want);
  }
}

// A model call's end as the pinned pi (0.73.1) wrote it, its provider reporting 2000
// prompt tokens (3 of them cached) and 5 completion tokens: the usage the group chat and
// the window read for every family.
TEST(MapPiEvent, RecordedMessageEndCarriesItsTokens) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/src/drivers/pi/testdata/pi_0.73.1_message_end_usage.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(describe(map_pi_event(Json::parse(line))),
            std::vector<std::string>{
                R"({"kind":"usage","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":3,"input_tokens":1997,"output_tokens":5}})"});
}

TEST(MapPiAskQuestion, RefusesBadShapes) {
  struct Case {
    const char* name;
    nlohmann::json q;
    bool ok;
  };
  nlohmann::json two = {{{"label", "a"}}, {{"label", "b"}}};
  std::vector<Case> cases = {
      {"good", {{"id", "i"}, {"header", "h"}, {"question", "q"}, {"options", two}, {"multiple", true}}, true},
      {"empty header", {{"id", "i"}, {"header", ""}, {"question", "q"}, {"options", two}}, false},
      {"one option", {{"id", "i"}, {"header", "h"}, {"question", "q"}, {"options", {{{"label", "a"}}}}}, false},
      {"id not text", {{"id", 1}, {"header", "h"}, {"question", "q"}, {"options", two}}, false},
      {"not an object", nlohmann::json::array(), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = map_pi_ask_question(c.q);
    EXPECT_EQ(got.has_value(), c.ok);
    if (got && c.q.contains("multiple")) {
      EXPECT_EQ((*got)["multiSelect"], true);
    }
  }
}

}  // namespace
}  // namespace tw::pi
