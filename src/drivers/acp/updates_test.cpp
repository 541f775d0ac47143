#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/acp/acp.h"

namespace tw::acp {
namespace {

// Feeds updates in order and collects every event as its window JSON.
std::vector<Json> feed(AcpUpdateState& s, const std::vector<std::string>& updates,
                       const std::optional<std::string>& agent = std::nullopt) {
  std::vector<Json> out;
  for (auto& u : updates)
    for (auto& e : map_acp_session_update(s, Json::parse(u), agent)) out.push_back(session::display_event_to_value(e));
  return out;
}

TEST(AcpUpdates, MappingTable) {
  struct Case {
    const char* name;
    bool hooked;  // by the profile below, else by none
    std::vector<std::string> updates;
    std::vector<std::string> want;  // compact JSON of each event
  };
  const Case cases[] = {
      {"the profile names the card and reads its input, at the announcement and as the input comes", true,
       {R"({"sessionUpdate":"tool_call","toolCallId":"r","title":"Read","status":"pending"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"r","status":"in_progress","rawInput":{"path":"/a"}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"r","status":"completed","rawOutput":"body"})"},
       {R"({"input":{"seen_as":"<Read>"},"kind":"tool_use","name":"<Read>","tool_use_id":"r"})",
        R"({"input":{"path":"/a","seen_as":"<Read>"},"kind":"tool_use","name":"<Read>","tool_use_id":"r"})",
        R"({"content":"body","is_error":false,"kind":"tool_result","tool_use_id":"r"})"}},
      {"without the profile's hooks the card shows what the agent gave", false,
       {R"({"sessionUpdate":"tool_call","toolCallId":"r","title":"Read","rawInput":{"path":"/a"}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"r","status":"in_progress","rawInput":{"path":"/a"}})"},
       {R"({"input":{"path":"/a"},"kind":"tool_use","name":"Read","tool_use_id":"r"})"}},
      {"image chunk gives empty delta", false,
       {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}})"},
       {R"({"kind":"assistant_delta","text":""})"}},
      {"thought chunk", false,
       {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})"},
       {R"({"kind":"thinking_delta","text":"hm"})"}},
      {"completed without announcement", false,
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed","title":"grep","rawInput":{"q":1},"content":[{"content":{"text":"found"}}]})"},
       {R"({"input":{"q":1},"kind":"tool_use","name":"grep","tool_use_id":"t"})",
        R"({"content":"found","is_error":false,"kind":"tool_result","tool_use_id":"t"})"}},
      {"completed without anything", false,
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"failed"})"},
       {R"({"input":{},"kind":"tool_use","name":"","tool_use_id":"t"})",
        R"({"content":"","is_error":true,"kind":"tool_result","tool_use_id":"t"})"}},
      {"content JSON becomes the input", false,
       {R"({"sessionUpdate":"tool_call","toolCallId":"b","title":"Bash"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"b","status":"in_progress","content":[{"content":{"text":"{\"comm"}}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"b","status":"in_progress","content":[{"content":{"text":"{\"command\":\"ls\"}  "}}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"b","status":"completed","rawOutput":{"o":1},"content":[{"content":{"text":"out"}}]})"},
       {R"({"input":{},"kind":"tool_use","name":"Bash","tool_use_id":"b"})",
        R"({"input":{"command":"ls"},"kind":"tool_use","name":"Bash","tool_use_id":"b"})",
        R"({"content":"out","is_error":false,"kind":"tool_result","tool_use_id":"b"})"}},
      {"empty rawOutput falls back", false,
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"b","status":"completed","rawOutput":"","rawInput":null,"content":[{"content":{"text":"c"}}]})"},
       {R"({"input":null,"kind":"tool_use","name":"","tool_use_id":"b"})",
        R"({"content":"c","is_error":false,"kind":"tool_result","tool_use_id":"b"})"}},
      {"updates of a call never announced wait for its end", false,
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"pending","rawInput":{}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"a","rawInput":{}})", R"({"sessionUpdate":7})", "null"},
       {}},
      // claude-code-acp 0.16.2 announces a Bash call twice, first with an empty input, then
      // with the command as its title; no in_progress update follows before the end.
      {"a repeated announcement updates the same card", false,
       {R"({"sessionUpdate":"tool_call","toolCallId":"x","title":"Terminal","kind":"execute","status":"pending","rawInput":{},"content":[]})",
        R"({"sessionUpdate":"tool_call","toolCallId":"x","title":"`sleep 8`","kind":"execute","status":"pending","rawInput":{"command":"sleep 8"},"content":[{"type":"content","content":{"type":"text","text":"Sleep"}}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"x","_meta":{"claudeCode":{"toolName":"Bash"}}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"x","status":"completed","rawOutput":"done","content":[{"type":"content","content":{"type":"text","text":"done"}}]})"},
       {R"({"input":{},"kind":"tool_use","name":"Terminal","tool_use_id":"x"})",
        R"({"input":{"command":"sleep 8"},"kind":"tool_use","name":"`sleep 8`","tool_use_id":"x"})",
        R"({"content":"done","is_error":false,"kind":"tool_result","tool_use_id":"x"})"}},
      {"a title or input given while the tool runs reaches the card; a repeat sends nothing", false,
       {R"({"sessionUpdate":"tool_call","toolCallId":"g","title":"grep"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"g","status":"in_progress","title":"grep foo"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"g","status":"in_progress","title":"grep foo"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"g","status":"completed","rawInput":{"q":"foo"},"rawOutput":"x"})"},
       {R"({"input":{},"kind":"tool_use","name":"grep","tool_use_id":"g"})",
        R"({"input":{},"kind":"tool_use","name":"grep foo","tool_use_id":"g"})",
        R"({"input":{"q":"foo"},"kind":"tool_use","name":"grep foo","tool_use_id":"g"})",
        R"({"content":"x","is_error":false,"kind":"tool_result","tool_use_id":"g"})"}},
      {"second tool_call replaces the first", false,
       {R"({"sessionUpdate":"tool_call","toolCallId":"x","title":"Bash"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"x","status":"in_progress","rawInput":{"a":1}})",
        R"({"sessionUpdate":"tool_call","toolCallId":"x","title":"Grep"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"x","status":"in_progress","rawInput":{"b":2}})"},
       {R"({"input":{},"kind":"tool_use","name":"Bash","tool_use_id":"x"})",
        R"({"input":{"a":1},"kind":"tool_use","name":"Bash","tool_use_id":"x"})",
        R"({"input":{},"kind":"tool_use","name":"Grep","tool_use_id":"x"})",
        R"({"input":{"b":2},"kind":"tool_use","name":"Grep","tool_use_id":"x"})"}},
  };
  AcpProfile hooks;
  hooks.tool_display_name = [](std::string_view title) { return "<" + std::string(title) + ">"; };
  hooks.normalize_tool_input = [](std::string_view name, Json& input) {
    if (input.is_object()) input["seen_as"] = name;
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcpUpdateState s(c.hooked ? &hooks : nullptr);
    auto got = feed(s, c.updates);
    std::vector<Json> want;
    for (auto& w : c.want) want.push_back(Json::parse(w));
    EXPECT_EQ(got, want);
  }
}

TEST(AcpUpdates, SubAgentLinks) {
  struct Case {
    const char* name;
    std::string announce;
    std::string output;
    bool linked;
  };
  const Case cases[] = {
      {"Agent first line", R"({"sessionUpdate":"tool_call","toolCallId":"p","title":"Agent"})", "agent_id: s1\nrest", true},
      {"AgentSwarm", R"({"sessionUpdate":"tool_call","toolCallId":"p","title":"AgentSwarm"})", "  agent_id:s1 ", true},
      {"kind task", R"({"sessionUpdate":"tool_call","toolCallId":"p","title":"Other","kind":"task"})", "agent_id: s1", true},
      {"second line does not link", R"({"sessionUpdate":"tool_call","toolCallId":"p","title":"Agent"})",
       "done\nagent_id: s1", false},
      {"not a sub-agent tool", R"({"sessionUpdate":"tool_call","toolCallId":"p","title":"Bash"})", "agent_id: s1", false},
      {"empty id", R"({"sessionUpdate":"tool_call","toolCallId":"p","title":"Agent"})", "agent_id:   ", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcpUpdateState s;
    Json done = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "p"}, {"status", "completed"}, {"rawOutput", c.output}};
    feed(s, {c.announce, done.dump()});
    auto ev = feed(s, {R"({"sessionUpdate":"agent_message_chunk","content":{"text":"x"}})"}, std::string("s1"));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].contains("parentToolUseId"), c.linked);
  }
}

TEST(AcpUpdates, BackgroundStarts) {
  struct Case {
    const char* name;
    const char* title;
    Json raw;
    std::string output;
    std::optional<AcpBgStart> want;
  };
  const Case cases[] = {
      {"bash running", "Bash", Json{{"command", " npm run dev "}}, "task_id: b1\r\nstatus: running\n",
       AcpBgStart{"", "b1", "local_bash", "npm run dev", "npm run dev", std::nullopt}},
      {"bash two spaces", "Bash", Json{{"command", "x"}}, "task_id: b1\nstatus:  running\n", std::nullopt},
      {"bash finished", "Bash", Json{{"command", "x"}}, "task_id: b1\nstatus: completed\n", std::nullopt},
      {"later task id wins, description from output", "Agent", nullptr,
       "task_id: a0\ntask_id: a1\nstatus: running\ndescription: review\nactual_subagent_type: coder\n",
       AcpBgStart{"", "a1", "local_agent", "review", "review", std::string("coder")}},
      {"input description first", "Agent", Json{{"description", "mine"}, {"command", "c"}},
       "task_id: a1\nstatus: running\ndescription: theirs\n",
       AcpBgStart{"", "a1", "local_agent", "mine", "mine", std::nullopt}},
      {"other tool", "Grep", nullptr, "task_id: a1\nstatus: running\n", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = detect_acp_bg_start(c.title, c.raw.is_null() ? nullptr : &c.raw, c.output);
    EXPECT_EQ(got, c.want);
  }
  // Through the mapping: the start carries the call's id and waits for the router.
  AcpUpdateState s;
  feed(s, {R"({"sessionUpdate":"tool_call","toolCallId":"t9","title":"Bash"})",
           R"({"sessionUpdate":"tool_call_update","toolCallId":"t9","status":"in_progress","rawInput":{"command":"sleep 99"}})",
           R"({"sessionUpdate":"tool_call_update","toolCallId":"t9","status":"completed","rawOutput":"task_id: bg-1\nstatus: running"})"});
  ASSERT_EQ(s.pending_bg_starts.size(), 1u);
  EXPECT_EQ(s.pending_bg_starts[0].tool_call_id, "t9");
  EXPECT_EQ(s.pending_bg_starts[0].command, "sleep 99");
}

TEST(AcpUpdates, StateKeptForRouter) {
  AcpUpdateState s;
  feed(s, {R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"a"}]})",
           R"({"sessionUpdate":"usage_update","size":5})"});
  EXPECT_EQ(s.available_commands.size(), 1u);
  EXPECT_EQ(s.last_usage_update, Json::parse(R"({"sessionUpdate":"usage_update","size":5})"));
  feed(s, {R"({"sessionUpdate":"available_commands_update","availableCommands":"no"})"});
  EXPECT_TRUE(s.available_commands.empty());
}

}  // namespace
}  // namespace tw::acp
