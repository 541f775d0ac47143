#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "drivers/claude/background.h"
#include "drivers/claude/wire.h"

namespace tw::claude {
namespace {

TEST(ClaudeMapping, EveryLineKind) {
  struct Case {
    const char* name;
    std::string line;
    std::string event;  // serialized display event; "RAW" means unknown carrying the line
  };
  const std::vector<Case> cases = {
      {"init", R"({"type":"system","subtype":"init","session_id":"s1"})", R"({"kind":"init","session_id":"s1"})"},
      {"init without session", R"({"type":"system","subtype":"init"})", R"({"kind":"init","session_id":""})"},
      {"not json", "progress 50%", "RAW"},
      {"type not a string", R"({"type":1})", "RAW"},
      {"unknown type", R"({"type":"rate_limit_event"})", "RAW"},
      {"system status", R"({"type":"system","subtype":"status","status":"requesting"})", "RAW"},
      {"api retry", R"({"type":"system","subtype":"api_retry","attempt":3,"max_retries":10,"retry_delay_ms":2278,"error_status":401,"error":"authentication_failed","session_id":"s"})",
       R"({"kind":"api_retry","attempt":3,"max_retries":10,"retry_delay_ms":2278,"error_status":401,"error":"authentication_failed"})"},
      {"api retry of a connection failure", R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,"retry_delay_ms":500,"error_status":null,"error":"unknown"})",
       R"({"kind":"api_retry","attempt":1,"max_retries":10,"retry_delay_ms":500,"error":"unknown"})"},
      {"api retry without an attempt", R"({"type":"system","subtype":"api_retry","error":"x"})", "RAW"},
      {"text delta", R"({"type":"stream_event","parent_tool_use_id":null,"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}}})",
       R"({"kind":"assistant_delta","text":"Hel"})"},
      {"empty text delta", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})",
       R"({"kind":"assistant_delta","text":""})"},
      {"thinking delta with parent", R"({"type":"stream_event","parent_tool_use_id":"p1","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}}})",
       R"({"kind":"thinking_delta","text":"hm","parentToolUseId":"p1"})"},
      {"empty thinking delta", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":""}}})", "RAW"},
      {"input json delta", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})", "RAW"},
      {"message start", R"({"type":"stream_event","event":{"type":"message_start"}})", "RAW"},
      {"assistant text, empty parent ignored", R"({"type":"assistant","parent_tool_use_id":"","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})",
       R"({"kind":"assistant_text","text":"ab"})"},
      {"thinking wins over text", R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"x"}]}})",
       R"({"kind":"thinking","text":"t"})"},
      {"tool use wins over text", R"({"type":"assistant","parent_tool_use_id":"p","message":{"content":[{"type":"text","text":"x"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
       R"({"kind":"tool_use","tool_use_id":"t1","name":"Bash","input":{"command":"ls"},"parentToolUseId":"p"})"},
      {"tool use without input", R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read"}]}})",
       R"({"kind":"tool_use","tool_use_id":"t1","name":"Read","input":null})"},
      {"AskUserQuestion block only", R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"q","name":"AskUserQuestion","input":{}}]}})", "RAW"},
      {"assistant content not array", R"({"type":"assistant","message":{"content":"x"}})", "RAW"},
      {"replayed user message", R"({"type":"user","isReplay":true,"uuid":"u1","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]}})",
       R"({"kind":"user_echo","uuid":"u1"})"},
      {"tool result text blocks", R"({"type":"user","parent_tool_use_id":"p","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]}})",
       R"({"kind":"tool_result","tool_use_id":"t1","content":"a\nb","is_error":true,"parentToolUseId":"p"})"},
      {"tool result image only", R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"image","source":{}}]}]}})",
       R"({"kind":"tool_result","tool_use_id":"t1","content":"[{\"source\":{},\"type\":\"image\"}]","is_error":false})"},
      {"tool result object content", R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":{"b":1}}]}})",
       R"({"kind":"tool_result","tool_use_id":"t1","content":"{\"b\":1}","is_error":false})"},
      {"tool result without id", R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})", "RAW"},
      {"plain user text", R"({"type":"user","message":{"content":"hello"}})", "RAW"},
      {"compaction notice", "{\"type\":\"user\",\"message\":{\"content\":\"<local-command-stdout>\\u001b[2mCompacted (ctrl+o)\\u001b[22m</local-command-stdout>\"}}",
       R"({"kind":"system_note","text":"对话已压缩"})"},
      {"result", R"({"duration_ms":1,"is_error":true,"type":"result"})", R"({"kind":"result","is_error":true})"},
      {"result without flag", R"({"type":"result","subtype":"success"})", R"({"kind":"result","is_error":false})"},
      {"permission request", R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"rm x"},"tool_use_id":"t1"}})",
       R"({"kind":"control_permission","request_id":"r1","tool_name":"Bash","input":{"command":"rm x"},"tool_use_id":"t1"})"},
      {"permission without tool use id", R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash"}})",
       R"({"kind":"control_permission","request_id":"r1","tool_name":"Bash","input":null,"tool_use_id":null})"},
      {"other control request", R"({"type":"control_request","request_id":"r1","request":{"subtype":"hook_callback"}})", "RAW"},
      {"bash task started", R"({"type":"system","subtype":"task_started","task_id":"b1","tool_use_id":"t1","task_type":"local_bash","description":"npm run dev"})",
       R"({"kind":"bg_task_started","task_id":"b1","tool_use_id":"t1","taskKind":"local_bash","description":"npm run dev"})"},
      {"agent task started", R"({"type":"system","subtype":"task_started","task_id":"a1","tool_use_id":"t1","task_type":"local_agent","description":"d","subagent_type":"Explore"})",
       R"({"kind":"bg_task_started","task_id":"a1","tool_use_id":"t1","taskKind":"local_agent","description":"d","subagentType":"Explore"})"},
      {"workflow started", R"({"type":"system","subtype":"task_started","task_id":"w1","tool_use_id":"t1","task_type":"local_workflow","workflow_name":"review","description":"sum"})",
       R"({"kind":"workflow_task_started","task_id":"w1","tool_use_id":"t1","workflow_name":"review","summary":"sum"})"},
      {"unknown task type", R"({"type":"system","subtype":"task_started","task_type":"remote"})", "RAW"},
      {"task updated", R"({"type":"system","subtype":"task_updated","task_id":"w1","patch":{"status":"killed"}})",
       R"({"kind":"workflow_task_updated","task_id":"w1","status":"killed"})"},
      {"notification without usage", R"({"type":"system","subtype":"task_notification","task_id":"b1","tool_use_id":"t1","status":"completed","summary":"ok"})",
       R"({"kind":"workflow_task_notification","task_id":"b1","tool_use_id":"t1","status":"completed","summary":"ok"})"},
      {"notification with partial usage", R"({"type":"system","subtype":"task_notification","task_id":"b1","tool_use_id":"t1","status":"failed","summary":"","output_file":"/o","usage":{"total_tokens":5}})",
       R"({"kind":"workflow_task_notification","task_id":"b1","tool_use_id":"t1","status":"failed","summary":"","output_file":"/o","usage":{"total_tokens":5,"tool_uses":0,"duration_ms":0}})"},
      {"progress mixes entries", R"({"type":"system","subtype":"task_progress","task_id":"w1","tool_use_id":"t1","workflow_progress":[{"type":"workflow_phase","index":1,"title":"Plan"},{"type":"other"},{"type":"workflow_agent","index":2,"label":"a","phaseIndex":1,"phaseTitle":"Plan","state":"running","model":"m"},{"index":3}]})",
       R"({"kind":"workflow_task_progress","task_id":"w1","tool_use_id":"t1","phases":[{"index":1,"title":"Plan"}],"agents":[{"index":2,"label":"a","phaseIndex":1,"phaseTitle":"Plan","model":"m","state":"running"}]})"},
      {"progress not an array", R"({"type":"system","subtype":"task_progress","task_id":"w1","tool_use_id":"t1","workflow_progress":{}})",
       R"({"kind":"workflow_task_progress","task_id":"w1","tool_use_id":"t1","phases":[],"agents":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.event;
    if (want == "RAW") want = session::serialize_display_event(session::ev::Unknown{c.line});
    EXPECT_EQ(session::serialize_display_event(claude_line_to_events(c.line)), want);
  }
}

// The delta reader must answer exactly what the tree mapping answers, and take the
// ordinary deltas (or it saves nothing); every other line is left to the tree mapping.
TEST(ClaudeMapping, StreamDeltasReadWithoutATreeMatchTheTreeMapping) {
  struct Case {
    const char* name;
    std::string line;
    bool taken;
  };
  const std::string head = R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":)";
  const Case cases[] = {
      {"text delta", head + R"({"type":"text_delta","text":"word1 "}},"session_id":"s","parent_tool_use_id":null})", true},
      {"thinking delta", head + R"({"type":"thinking_delta","thinking":"hm"}}})", true},
      {"empty thinking is no delta", head + R"({"type":"thinking_delta","thinking":""}}})", false},
      {"sub-agent delta", head + R"({"type":"text_delta","text":"x"}},"parent_tool_use_id":"toolu_9"})", true},
      {"empty parent", head + R"({"type":"text_delta","text":"x"}},"parent_tool_use_id":""})", true},
      {"escapes and Chinese", head + R"({"type":"text_delta","text":"a\"b\\c\n\t/修复"}}})", true},
      {"repeated keys: the last one counts",
       R"({"type":"assistant","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a","text":"b"}},"type":"stream_event"})",
       true},
      {"keys in another order", R"({"parent_tool_use_id":"p","event":{"delta":{"text":"t","type":"text_delta"},"type":"content_block_delta"},"type":"stream_event"})", true},
      {"unicode escape", head + R"({"type":"text_delta","text":"\ud83d\ude00"}}})", false},
      {"lone surrogate escape", head + R"({"type":"text_delta","text":"\udc00"}}})", false},
      {"number beyond 64 bits", R"({"type":"stream_event","n":123456789012345678901234567890,"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})", false},
      {"not UTF-8", head + "{\"type\":\"text_delta\",\"text\":\"\xff\"}}}", false},
      {"text not a string", head + R"({"type":"text_delta","text":5}}})", false},
      {"block start", R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})", false},
      {"delta of another type", head + R"({"type":"input_json_delta","partial_json":"{"}}})", false},
      {"trailing text", head + R"({"type":"text_delta","text":"x"}}} x)", false},
      {"assistant message", R"({"type":"assistant","message":{"content":[{"type":"text","text":"stream_event"}]}})", false},
      {"not an object", R"(["stream_event"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fast = claude_stream_delta(c.line);
    EXPECT_EQ(fast.has_value(), c.taken);
    if (fast) {
      EXPECT_EQ(session::serialize_display_event(*fast), session::serialize_display_event(claude_line_to_events(c.line)));
    }
  }
}

TEST(ClaudeMapping, UsageReaders) {
  auto usage = claude_usage_from_message(Json::parse(
      R"({"message":{"usage":{"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":-1,"context_usage_ratio":1}}})"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->input_tokens, 3u);
  EXPECT_EQ(usage->output_tokens, 4u);
  EXPECT_EQ(usage->cache_read_input_tokens, 0u);
  EXPECT_EQ(usage->used_ratio, 1.0);
  // A top-level usage that is not an object does not fall back to message.usage.
  EXPECT_FALSE(claude_usage_from_message(Json::parse(R"({"usage":5,"message":{"usage":{"input_tokens":1}}})")));

  EXPECT_TRUE(main_thread_usage(R"({"type":"assistant","message":{"usage":{"input_tokens":1}}})"));
  EXPECT_FALSE(main_thread_usage(R"({"type":"assistant","isSidechain":true,"message":{"usage":{"input_tokens":1}}})"));
  EXPECT_FALSE(main_thread_usage(R"({"type":"assistant","parent_tool_use_id":"t","message":{"usage":{"input_tokens":1}}})"));
  EXPECT_TRUE(main_thread_usage(R"({"type":"assistant","parent_tool_use_id":"","message":{"usage":{}}})"));
  EXPECT_FALSE(main_thread_usage(R"({"type":"result","usage":{"input_tokens":1}})"));

  EXPECT_EQ(qoder_context_ratio(true, R"({"type":"result","usage":{"context_usage_ratio":0.42}})"), 0.42);
  EXPECT_EQ(qoder_context_ratio(true, R"({"type":"result","usage":{"context_usage_ratio":1}})"), 1.0);
  EXPECT_EQ(qoder_context_ratio(false, R"({"type":"result","usage":{"context_usage_ratio":0.42}})"), std::nullopt);
}

TEST(ClaudeMapping, TurnEndEvents) {
  auto text = [](const std::vector<DisplayEvent>& events) {
    std::string out;
    for (const auto& e : events) out += session::serialize_display_event(e) + ";";
    return out;
  };
  EXPECT_EQ(text(turn_end_events(std::nullopt, false, std::nullopt)), R"({"kind":"result","is_error":false};)");
  EXPECT_EQ(text(turn_end_events(std::nullopt, true, 0.42)),
            R"({"kind":"usage","usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0,"used_ratio":0.42}};{"kind":"result","is_error":true};)");
  session::Usage u{1, 2, 3, 4, 0.5};
  EXPECT_EQ(text(turn_end_events(u, false, std::nullopt)),
            R"({"kind":"usage","usage":{"input_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":4,"used_ratio":0.5}};{"kind":"result","is_error":false};)");
}

// A recorded run of claude 2.1.351 against an API that refuses the key, retrying twice
// (CLAUDE_CODE_MAX_RETRIES=2): every retry line is read, none stays raw.
TEST(ClaudeMapping, RecordedRetriesOfARefusedKey) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/src/drivers/claude/testdata/api_retry_401_2.1.351.jsonl");
  ASSERT_TRUE(in);
  std::string line, kinds;
  std::vector<Json> retries;
  Json failure;
  while (std::getline(in, line)) {
    Json e = session::display_event_to_value(claude_line_to_events(line));
    kinds += e["kind"].get<std::string>() + " ";
    if (e["kind"] == "api_retry") retries.push_back(e);
    if (e["kind"] == "system_note") failure = e;
  }
  // The CLI's closing "reply" carries the failure's code: it is the turn's error row.
  EXPECT_EQ(kinds, "init api_retry api_retry system_note result ");
  EXPECT_EQ(failure["level"], "error");
  EXPECT_FALSE(failure.value("text", "").empty());
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0], Json::parse(R"({"kind":"api_retry","attempt":1,"max_retries":2,"retry_delay_ms":587,"error_status":401,"error":"authentication_failed"})"));
  EXPECT_EQ(retries[1]["attempt"], 2);
  EXPECT_EQ(retries[1]["retry_delay_ms"], 1229);
}

// The line the pinned CLI writes after a turn whose transcript it could not write (its home
// full), and lines that only look like it.
TEST(ClaudeMapping, SessionWritesLost) {
  const std::string pinned =
      R"({"type":"system","subtype":"session_writes_lost","error_code":"ENOSPC","lost":["transcript"],)"
      R"("transcript_session_ids":["6c7b96f1-7a33-4a45-bee6-4555c5a74407"],"uuid":"79470e84-7342-47f8-ae5b-60dd91f3e008",)"
      R"("session_id":"6c7b96f1-7a33-4a45-bee6-4555c5a74407","written_at":"2026-12-29T06:59:27.461Z"})";
  EXPECT_EQ(claude_session_writes_lost(pinned), std::optional<std::string>("transcript: ENOSPC"));
  EXPECT_EQ(claude_session_writes_lost(R"({"type":"system","subtype":"session_writes_lost"})"),
            std::optional<std::string>("session"));
  for (const char* other : {R"({"type":"assistant","message":{"content":[{"type":"text","text":"\"session_writes_lost\""}]}})",
                            R"({"type":"system","subtype":"init","session_id":"s"})", R"({"type":"system","subtype":"session_writes_lost")"}) {
    EXPECT_EQ(claude_session_writes_lost(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace tw::claude
