#include <gtest/gtest.h>
#include <sqlite3.h>

#include "drivers/dsh/dsh.h"
#include "store/settings.h"
#include "support/testkit.h"

namespace tw::dsh {
namespace {

using testkit::TempDir;

class DshSessionIds : public ::testing::Test {
 protected:
  TempDir dir_{"tw-dsh-ids"};
  store::StoreHandle store_ = store::StoreHandle::open(dir_ / "tw.db", {testkit::plain_sealer(), {}});
  std::optional<std::string> raw_value() {
    auto c = store_.lock();
    return store::get_setting(*c, kDshSessionIdsKey);
  }
  void set_raw(const std::string& text) {
    auto c = store_.lock();
    store::set_setting(*c, kDshSessionIdsKey, text);
  }
};

TEST_F(DshSessionIds, SaveLoadAndReplace) {
  {
    auto c = store_.lock();
    EXPECT_EQ(load_dsh_session_id(*c, 7), std::nullopt);
    save_dsh_session_id(*c, 7, "s");
    EXPECT_EQ(load_dsh_session_id(*c, 7), "s");
  }
  EXPECT_EQ(raw_value(), R"({"7":"s"})");
  {
    auto c = store_.lock();
    save_dsh_session_id(*c, 8, "t");
    save_dsh_session_id(*c, 7, "s2");
    EXPECT_EQ(load_dsh_session_id(*c, 7), "s2");
    EXPECT_EQ(load_dsh_session_id(*c, 8), "t");
    EXPECT_EQ(load_dsh_session_id(*c, 9), std::nullopt);
  }
  EXPECT_EQ(Json::parse(*raw_value()), Json::parse(R"({"7":"s2","8":"t"})"));
}

TEST_F(DshSessionIds, UnreadableValuesReadAsEmptyAndAreOverwritten) {
  struct Case { const char* name; const char* stored; std::map<int64_t, std::string> read; };
  const std::vector<Case> cases = {
      {"not JSON", "{not json", {}},
      {"an array", R"([["7","s"]])", {}},
      {"a string", R"("7")", {}},
      {"non-numeric key", R"({"7":"s","task":"t"})", {}},
      {"fractional key", R"({"7.5":"s"})", {}},
      {"key past 64 bits", R"({"99999999999999999999":"s"})", {}},
      {"value not a text", R"({"7":7})", {}},
      {"value null", R"({"7":null})", {}},
      {"negative and padded keys", R"({"-3":"a","+4":"b","005":"c"})", {{-3, "a"}, {4, "b"}, {5, "c"}}},
      {"empty object", "{}", {}},
      {"unicode session id", R"({"1":"会话-1"})", {{1, "会话-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_dsh_session_map(c.stored), c.read);
  }
  set_raw("{not json");
  {
    auto c = store_.lock();
    EXPECT_TRUE(load_dsh_session_map(*c).empty());
    save_dsh_session_id(*c, 3, "fresh");
  }
  EXPECT_EQ(raw_value(), R"({"3":"fresh"})");
}

TEST_F(DshSessionIds, FailingStoreIsAnErrorAndWritesNothing) {
  {
    auto c = store_.lock();
    save_dsh_session_id(*c, 1, "kept");
  }
  // Another connection holds the write lock: the read still works, the write fails.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "tw.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    auto c = store_.lock();
    EXPECT_ANY_THROW(save_dsh_session_id(*c, 2, "new"));
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(raw_value(), R"({"1":"kept"})");
}

Json history_value(const std::vector<HistoryEntry>& entries) { return Json::parse(session::serialize_history(entries)); }

std::string el(std::string_view type, std::string_view data) {
  return R"({"seq":1,"event":{"type":")" + std::string(type) + R"(","data":)" + std::string(data) + "}}";
}

TEST(DshHistory, Conversion) {
  struct Case { const char* name; std::vector<std::string> elements; const char* expect; };
  const std::string wrapped = R"("<path>/a</path>\n<type>file</type>\n<content>\n1: x\n2: y\n</content>")";
  const std::vector<Case> cases = {
      {"reasoning before text",
       {el("assistant/message",
           R"({"message":{"content":[{"type":"text","text":"A"},{"type":"reasoning","text":"R1"},{"type":"reasoning","text":"R2"}]}})")},
       R"([{"role":"thinking","text":"R1R2"},{"role":"assistant","text":"A"}])"},
      {"message with neither",
       {el("assistant/message", R"({"message":{"content":[{"type":"image"}]}})"),
        el("assistant/message", "null")},
       "[]"},
      {"read completed in place",
       {el("tool/call", R"({"callId":"c1","name":"read","arguments":"{\"path\":\"/a\"}"})"),
        el("tool/result",
           R"({"message":{"content":[{"type":"tool-result","toolCallId":"c1","content":[{"type":"text","text":)" +
               wrapped + R"(}]}]}})")},
       R"([{"role":"tool_call","tool_use_id":"c1","name":"Read","input":{"path":"/a"},"result":"1\tx\n2\ty","is_error":false}])"},
      {"result of an unknown call adds nothing",
       {el("tool/result", R"({"callId":"zz","message":{"content":[]}})")},
       "[]"},
      {"top-level text is not part of the result; other calls' parts skipped",
       {el("tool/call", R"({"callId":"c1","name":"bash","arguments":"ls"})"),
        el("tool/result",
           R"({"callId":"c1","error":{},"message":{"content":[{"type":"text","text":"T"},{"type":"tool-result","toolCallId":"c2","content":[{"type":"text","text":"other"}]},{"type":"tool-result","toolCallId":"c1","content":[{"type":"text","text":"mine"}]}]}})")},
       R"([{"role":"tool_call","tool_use_id":"c1","name":"bash","input":{"_raw":"ls"},"result":"mine","is_error":true}])"},
      {"a later result replaces the earlier",
       {el("tool/call", R"({"callId":"c1","name":"x","arguments":"{}"})"),
        el("tool/result",
           R"({"message":{"content":[{"type":"tool-result","toolCallId":"c1","isError":true,"content":[{"type":"text","text":"1"}]}]}})"),
        el("tool/result",
           R"({"message":{"source":{"callId":"c1"},"content":[{"type":"tool-result","toolCallId":"c1","content":[{"type":"text","text":"2"}]}]}})")},
       R"([{"role":"tool_call","tool_use_id":"c1","name":"x","input":{},"result":"2","is_error":false}])"},
      {"answers of asked questions",
       {el("tool/call",
           R"({"callId":"q","name":"ask_user_question","arguments":"{\"questions\":[{\"id\":\"q1\",\"question\":\"Color?\"},{\"id\":\"q2\",\"question\":\"Size?\"},{\"id\":3}]}"})"),
        el("tool/result",
           R"({"callId":"q","message":{"content":[{"type":"tool-result","toolCallId":"q","content":[{"type":"text","text":"{\"answers\":[{\"id\":\"q1\",\"selected\":[\"Red\",\"Blue\"]},{\"id\":\"q2\",\"selected\":[],\"custom\":\"XL\"},{\"id\":\"q9\",\"selected\":[\"x\",1],\"custom\":\"\"},{\"selected\":[]}]}"}]}]}})")},
       R"([{"role":"tool_ask","text":"Color? → Red、Blue\nSize? → XL\nq9 → x\n → ","answers":[
         {"question":"Color?","answers":["Red","Blue"]},{"question":"Size?","answers":["XL"]},
         {"question":"q9","answers":["x"]},{"question":"","answers":[]}]}])"},
      {"an answer that is not JSON is shown as it is",
       {el("tool/call", R"({"callId":"q","name":"ask_user_question","arguments":"not json"})"),
        el("tool/result",
           R"({"callId":"q","message":{"content":[{"type":"tool-result","toolCallId":"q","content":[{"type":"text","text":"cancelled"}]}]}})")},
       R"([{"role":"tool_ask","text":"cancelled"}])"},
      {"user, rpc user and injections",
       {el("user/message", R"({"content":[{"type":"text","text":"hi"}]})"),
        el("user/message", R"({"source":{"kind":"user-rpc"}})"),
        el("user/message",
           R"({"source":{"kind":"skill-catalog","entries":[{"name":"pdf","description":"d"}]},"content":[{"type":"text","text":"S"}]})")},
       R"([{"role":"user","text":"hi","segments":[],"started_at_ms":null,"ended_at_ms":null},{"role":"user","text":"","segments":[],"started_at_ms":null,"ended_at_ms":null},{"role":"context_injection","label":"技能","source":"skill-catalog","items":[{"name":"pdf","text":"d"}],"text":"S"}])"},
      {"chunks, turn ends and broken elements give nothing",
       {el("assistant/chunk", R"({"chunk":{"type":"text-delta","text":"x"}})"),
        el("turn/end", "{}"), "null", "5", R"({"event":null})", R"({"event":{"type":3}})",
        R"({"seq":2})"},
       "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json elements = Json::array();
    for (const auto& e : c.elements) elements.push_back(Json::parse(e));
    EXPECT_EQ(history_value(dsh_history_events(elements)), Json::parse(c.expect));
  }
  EXPECT_TRUE(dsh_history_events(Json::parse(R"({"events":[]})")).empty());
}

// A call a stop cut short reads as its card ended live: where its turn ended cancelled, and
// in a last turn that never ended when no turn of the task runs; a call a turn left without
// its result for any other end, or in the turn the task runs, stays as written.
TEST(DshHistory, CallsCutByAStopReadInterrupted) {
  auto call = [](const char* id) {
    return el("tool/call",
              std::string(R"({"callId":")") + id + R"(","name":"bash","arguments":"sleep 300"})");
  };
  auto answered = el(
      "tool/result",
      R"({"callId":"done","message":{"content":[{"type":"tool-result","toolCallId":"done","content":[{"type":"text","text":"ok"}]}]}})");
  auto end = [](const char* kind) {
    return el("turn/end", std::string(R"({"reason":{"kind":")") + kind + R"("}})");
  };
  struct Case {
    const char* name;
    std::vector<std::string> elements;
    bool last_turn_may_run;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"cancelled",
            {call("done"), answered, call("cut"), end("cancelled")},
            true,
            {"done ok", "cut 已被你中断 failed"}},
           {"never ended, nothing runs",
            {call("done"), answered, end("stop"), call("cut")},
            false,
            {"done ok", "cut 已被你中断 failed"}},
           {"never ended, the turn runs", {call("cut")}, true, {"cut (running)"}},
           {"ended otherwise",
            {call("open"), end("stop"), call("also"), end("error")},
            false,
            {"open (running)", "also (running)"}},
       }) {
    SCOPED_TRACE(c.name);
    Json elements = Json::array();
    for (const auto& e : c.elements) elements.push_back(Json::parse(e));
    std::vector<std::string> got;
    for (const auto& e : dsh_history_events(elements, c.last_turn_may_run)) {
      if (auto* t = std::get_if<session::hist::ToolCall>(&e))
        got.push_back(t->tool_use_id + " " + t->result.value_or("(running)") +
                      (t->is_error ? " failed" : ""));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(DshHistory, ChildRewriteUnderItsCall) {
  Json child = Json::parse(R"([
    {"seq":1,"event":{"type":"user/message","data":{"content":[{"type":"text","text":"prompt"}]}}},
    {"seq":2,"event":{"type":"user/message","data":{"source":{"kind":"plugin","plugin":"p"}}}},
    {"seq":3,"event":{"type":"assistant/message","data":{"message":{"content":[{"type":"reasoning","text":"r"},{"type":"text","text":"a"}]}}}},
    {"seq":4,"event":{"type":"tool/call","data":{"callId":"g","name":"glob","arguments":"{}"}}},
    {"seq":5,"event":{"type":"user/message","data":{"source":{"kind":"user-rpc"},"content":[{"type":"text","text":"more"}]}}}
  ])");
  auto rewritten = rewrite_dsh_child_history(dsh_history_events(child), "call_sub");
  EXPECT_EQ(history_value(rewritten), Json::parse(R"([
    {"role":"thinking","text":"r","parentToolUseId":"call_sub"},
    {"role":"assistant","text":"a","parentToolUseId":"call_sub"},
    {"role":"tool_call","tool_use_id":"g","name":"Glob","input":{},"result":null,"is_error":false,"parentToolUseId":"call_sub"},
    {"role":"sub_agent_prompt_injected","text":"more","parentToolUseId":"call_sub"}])"));

  Json parent = Json::parse(R"([
    {"event":{"type":"tool/call","data":{"callId":"s1","name":"subagent","arguments":"{}"}}},
    {"event":{"type":"tool/call","data":{"callId":"b","name":"bash","arguments":"{}"}}},
    {"event":{"type":"tool/call","data":{"callId":"s2","name":"subagent_fork","arguments":"{}"}}},
    {"event":{"type":"tool/call","data":{"callId":"s3","name":"Subagent","arguments":"{}"}}}])");
  EXPECT_EQ(dsh_subagent_call_ids(dsh_history_events(parent)), (std::vector<std::string>{"s1", "s2"}));
}

}  // namespace
}  // namespace tw::dsh
