#include <gtest/gtest.h>

#include "drivers/opencode/opencode.h"

namespace tw::opencode {
namespace {

std::string history(const std::vector<Json>& messages) {
  return session::serialize_history(opencode_history_from_messages(messages));
}

Json msg(const char* role, Json parts, Json time = Json()) {
  Json info = {{"role", role}};
  if (!time.is_null()) info["time"] = time;
  return {{"info", info}, {"parts", parts}};
}

Json tool(const char* name, const char* call, Json state) {
  return {{"type", "tool"}, {"tool", name}, {"callID", call}, {"state", state}};
}

TEST(OpencodeHistory, RolesAndParts) {
  struct Case {
    const char* name;
    std::vector<Json> messages;
    const char* want;
  } cases[] = {
      {"user without text parts", {msg("user", Json::array({{{"type", "file"}}}))},
       R"([{"role":"user","text":"","segments":[{"kind":"text","text":""}],"started_at_ms":null,"ended_at_ms":null}])"},
      {"user parts joined", {msg("user", Json::array({{{"type", "text"}, {"text", "Hello"}}, {{"type", "text"}, {"text", "world"}}}), {{"created", 5}, {"completed", 9}})},
       R"([{"role":"user","text":"Helloworld","segments":[{"kind":"text","text":"Helloworld"}],"started_at_ms":5,"ended_at_ms":9}])"},
      {"user times that do not fit",
       {msg("user", Json::array({{{"type", "text"}, {"text", "t"}}}),
            {{"created", Json::parse("9223372036854775808")}, {"completed", 1.5}})},
       R"([{"role":"user","text":"t","segments":[{"kind":"text","text":"t"}],"started_at_ms":null,"ended_at_ms":null}])"},
      {"user negative and max times", {msg("user", Json::array(), {{"created", -3}, {"completed", Json::parse("9223372036854775807")}})},
       R"([{"role":"user","text":"","segments":[{"kind":"text","text":""}],"started_at_ms":-3,"ended_at_ms":9223372036854775807}])"},
      {"user time not an object", {msg("user", Json::array(), "yesterday")},
       R"([{"role":"user","text":"","segments":[{"kind":"text","text":""}],"started_at_ms":null,"ended_at_ms":null}])"},
      {"user text a number", {msg("user", Json::array({{{"type", "text"}, {"text", 4}}}))},
       R"([{"role":"user","text":"","segments":[{"kind":"text","text":""}],"started_at_ms":null,"ended_at_ms":null}])"},
      {"assistant order",
       {msg("assistant", Json::array({{{"type", "reasoning"}, {"text", "hmm"}},
                                      {{"type", "text"}, {"text", "Hi"}},
                                      tool("bash", "c1", {{"status", "completed"}, {"input", {{"command", "ls"}}}, {"output", "a\n"}})}))},
       R"([{"role":"thinking","text":"hmm"},{"role":"assistant","text":"Hi"},{"role":"tool_call","tool_use_id":"c1","name":"Bash","input":{"command":"ls"},"result":"a\n","is_error":false}])"},
      {"two aborted tools, one note",
       {msg("assistant", Json::array({tool("bash", "c1", {{"status", "error"}, {"error", "Tool execution aborted"}}),
                                      tool("read", "c2", {{"status", "error"}, {"error", "Tool execution aborted"}})}))},
       R"([{"role":"tool_call","tool_use_id":"c1","name":"Bash","input":null,"result":"Tool execution aborted","is_error":true},{"role":"tool_call","tool_use_id":"c2","name":"Read","input":null,"result":"Tool execution aborted","is_error":true},{"role":"system_note","text":"已被你中断"}])"},
      {"other error, no note",
       {msg("assistant", Json::array({tool("bash", "c1", {{"status", "error"}, {"error", "denied"}})}))},
       R"([{"role":"tool_call","tool_use_id":"c1","name":"Bash","input":null,"result":"denied","is_error":true}])"},
      {"running and pending tools left out",
       {msg("assistant", Json::array({tool("bash", "c1", {{"status", "running"}}), tool("bash", "c2", {{"status", "pending"}}),
                                      {{"type", "tool"}, {"tool", "bash"}, {"callID", "c3"}}}))},
       "[]"},
      {"empty texts and other parts left out",
       {msg("assistant", Json::array({{{"type", "text"}, {"text", ""}}, {{"type", "reasoning"}}, {{"type", "step-finish"}, {"tokens", {{"input", 1}}}},
                                      {{"type", "step-start"}}, {{"text", "no type"}}, {{"type", 7}, {"text", "x"}}, "not an object"}))},
       "[]"},
      {"completed read is cleaned",
       {msg("assistant", Json::array({tool("read", "c1", {{"status", "completed"}, {"input", {{"filePath", "a"}}},
                                                          {"output", "<type>file</type><content>1: x\n</content>"}})}))},
       R"([{"role":"tool_call","tool_use_id":"c1","name":"Read","input":{"file_path":"a"},"result":"1\tx","is_error":false}])"},
      {"completed skill is cleaned",
       {msg("assistant", Json::array({tool("skill", "c1", {{"status", "completed"}, {"input", {{"name", "pdf"}}},
                                                           {"output", "<skill_content n=\"1\"> body </skill_content>"}})}))},
       R"([{"role":"tool_call","tool_use_id":"c1","name":"Skill","input":{"skill":"pdf"},"result":"body","is_error":false}])"},
      {"tool without callID or output",
       {msg("assistant", Json::array({{{"type", "tool"}, {"state", {{"status", "completed"}}}}}))},
       R"([{"role":"tool_call","tool_use_id":"","name":"","input":null,"result":"","is_error":false}])"},
      {"other roles and none", {msg("system", Json::array({{{"type", "text"}, {"text", "x"}}})), Json{{"parts", Json::array()}}, Json::object(), Json(3)},
       "[]"},
      {"parts not an array", {msg("assistant", Json::object()), msg("user", "text")},
       R"([{"role":"user","text":"","segments":[{"kind":"text","text":""}],"started_at_ms":null,"ended_at_ms":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(history(c.messages), c.want);
  }
}

TEST(OpencodeHistory, NoteFollowsItsOwnMessage) {
  std::vector<Json> messages = {
      msg("assistant", Json::array({tool("bash", "c1", {{"status", "error"}, {"error", "Tool execution aborted"}})})),
      msg("user", Json::array({{{"type", "text"}, {"text", "again"}}})),
  };
  auto entries = opencode_history_from_messages(messages);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<session::hist::SystemNote>(entries[1]));
  EXPECT_TRUE(std::holds_alternative<session::hist::User>(entries[2]));
}

TEST(CollectTextPartTexts, OnlyTextBlocks) {
  Json parts = Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "file"}, {"text", "no"}}, {{"type", "text"}}, 5});
  EXPECT_EQ(collect_text_part_texts(parts), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(collect_text_part_texts(Json("x")).empty());
  EXPECT_TRUE(is_text_block(Json{{"type", "text"}}));
  EXPECT_FALSE(is_text_block(Json{{"type", "Text"}}));
  EXPECT_FALSE(is_text_block(Json("text")));
}

}  // namespace
}  // namespace tw::opencode
