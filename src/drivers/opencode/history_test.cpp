#include <gtest/gtest.h>
#include <sqlite3.h>

#include "drivers/opencode/opencode.h"
#include "support/testkit.h"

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

// OpenCode 1.19.5's question tool as recorded (testdata/question*.sse, and a turn stopped while
// the question waited): its card as the live chat showed it, whose result holds the answers,
// then only the note that took the question's card's place live, which never repeats them.
TEST(OpencodeHistory, QuestionToolKeepsItsCardAndReadsAsItWasSettled) {
  const Json input = Json::parse(R"({"questions":[
      {"question":"Which colour?","header":"Colour","options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}]},
      {"question":"Which size?","header":"Size","multiple":true,"options":[{"label":"S"},{"label":"M"}]}]})");
  using session::hist::SystemNote;
  struct Case {
    const char* name;
    Json state;
    std::vector<SystemNote> notes;
  } cases[] = {
      {"answered",
       {{"status", "completed"},
        {"input", input},
        {"output",
         "User has answered your questions: \"Which colour?\"=\"Red\", \"Which size?\"=\"S, M\"."},
        {"metadata", {{"answers", Json::parse(R"([["Red"],["S","M"]])")}, {"truncated", false}}}},
       {SystemNote{"已回答提问"}}},
      {"one left without an answer",
       {{"status", "completed"},
        {"input", input},
        {"output", "x"},
        {"metadata", {{"answers", Json::parse(R"([["Red"]])")}}}},
       {SystemNote{"已回答提问"}}},
      {"dismissed",
       {{"status", "error"}, {"input", input}, {"error", "The user dismissed this question"}},
       {SystemNote{"提问已失效"}}},
      // The live chat showed that the turn was interrupted, and nothing of the question.
      {"cut by the user's interrupt",
       {{"status", "error"},
        {"input", input},
        {"error", "Tool execution aborted"},
        {"metadata", {{"interrupted", true}}}},
       {SystemNote{"已被你中断"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = opencode_history_from_messages(
        {msg("assistant", Json::array({tool("question", "call_q", c.state)}))});
    ASSERT_EQ(entries.size(), 1 + c.notes.size());
    const auto* card = std::get_if<session::hist::ToolCall>(&entries[0]);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->name, "question");
    const bool failed = c.state["status"] == "error";
    EXPECT_EQ(card->result, (failed ? c.state["error"] : c.state["output"]).get<std::string>());
    EXPECT_EQ(card->is_error, failed);
    for (size_t i = 0; i < c.notes.size(); ++i)
      EXPECT_EQ(entries[1 + i], session::HistoryEntry(c.notes[i]));
  }
  // Still waiting: neither, as for every tool still running; the window shows its card.
  EXPECT_EQ(
      history({msg("assistant", Json::array({tool("question", "call_q",
                                                  {{"status", "running"}, {"input", input}})}))}),
      "[]");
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

// OpenCode's own tables, as far as its history is kept in them.
void write_opencode_db(const fs::path& file, const char* rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string sql = std::string(R"(
    CREATE TABLE session (id text PRIMARY KEY, title text NOT NULL);
    CREATE TABLE message (id text PRIMARY KEY, session_id text NOT NULL, time_created integer NOT NULL,
                          time_updated integer NOT NULL, data text NOT NULL);
    CREATE TABLE part (id text PRIMARY KEY, message_id text NOT NULL, session_id text NOT NULL,
                       time_created integer NOT NULL, time_updated integer NOT NULL, data text NOT NULL);)") + rows;
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(OpencodeDbSessionMessages, ReadsASessionAsItsServerAnswersIt) {
  testkit::TempDir dir("tw-opencode-db");
  const fs::path file = dir / "opencode.db";
  write_opencode_db(file, R"(
    INSERT INTO session VALUES ('ses_a', 'a'), ('ses_b', 'b'), ('ses_empty', 'e');
    INSERT INTO message VALUES ('msg_2', 'ses_a', 20, 20, '{"role":"assistant","time":{"created":20}}');
    INSERT INTO message VALUES ('msg_1', 'ses_a', 10, 10, '{"role":"user","time":{"created":10}}');
    INSERT INTO message VALUES ('msg_9', 'ses_b', 5, 5, '{"role":"user"}');
    INSERT INTO part VALUES ('prt_4', 'msg_2', 'ses_a', 22, 22, '{"type":"text","text":"second"}');
    INSERT INTO part VALUES ('prt_3', 'msg_2', 'ses_a', 21, 21, '{"type":"text","text":"first"}');
    INSERT INTO part VALUES ('prt_5', 'msg_2', 'ses_a', 23, 23, 'not json');
    INSERT INTO part VALUES ('prt_1', 'msg_1', 'ses_a', 11, 11, '{"type":"text","text":"hi"}');
    INSERT INTO part VALUES ('prt_8', 'msg_9', 'ses_b', 6, 6, '{"type":"text","text":"other"}');)");
  const auto messages = opencode_db_session_messages(file, "ses_a");
  const Json want = Json::parse(R"([
    {"info":{"role":"user","time":{"created":10},"id":"msg_1","sessionID":"ses_a"},
     "parts":[{"type":"text","text":"hi","id":"prt_1","sessionID":"ses_a","messageID":"msg_1"}]},
    {"info":{"role":"assistant","time":{"created":20},"id":"msg_2","sessionID":"ses_a"},
     "parts":[{"type":"text","text":"first","id":"prt_3","sessionID":"ses_a","messageID":"msg_2"},
              {"type":"text","text":"second","id":"prt_4","sessionID":"ses_a","messageID":"msg_2"},
              {"id":"prt_5","sessionID":"ses_a","messageID":"msg_2"}]}])");
  EXPECT_EQ(Json(messages), want);
  EXPECT_EQ(history(messages), history(std::vector<Json>(want.begin(), want.end())));
  EXPECT_TRUE(opencode_db_session_messages(file, "ses_empty").empty());
  // A session OpenCode does not have, or no database at all, is a failure with its reason;
  // the missing file is not created.
  EXPECT_THROW(opencode_db_session_messages(file, "ses_gone"), AppError);
  EXPECT_THROW(opencode_db_session_messages(dir / "none.db", "ses_a"), AppError);
  EXPECT_FALSE(fs::exists(dir / "none.db"));
}

}  // namespace
}  // namespace tw::opencode
