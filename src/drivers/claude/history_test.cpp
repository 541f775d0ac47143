#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/claude/session_files.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "session/test_util.h"
#include "session/text_rules.h"

namespace tw::session {
namespace {

using testing::TempDir;
using testing::write_file;

std::string history_json(std::string_view transcript, const CommandNames& known = {},
                         std::optional<std::string_view> sidecar = std::nullopt,
                         const std::optional<fs::path>& subagents = std::nullopt) {
  return serialize_history(parse_claude_history(transcript, known, sidecar, subagents));
}

std::string join(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) (out += l) += '\n';
  return out;
}

TEST(ClaudeHistory, PlainTurnsWithToolCallsAndTimes) {
  std::string t = join({
      R"({"type":"user","promptId":"p1","timestamp":"2024-01-01T00:00:00.000Z","message":{"content":"hello"}})",
      R"({"type":"user","promptId":"p1","timestamp":"2024-01-01T00:00:01Z","message":{"content":[{"type":"text","text":"more"}]}})",
      R"({"type":"assistant","promptId":"p1","timestamp":"2024-01-01T00:00:05.250+00:00","message":{"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Hel"},{"type":"text","text":"lo"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}},{"type":"tool_use","id":"t2","name":"Read","input":{}},{"type":"tool_use","id":"t3","name":"Grep"}]}})",
      R"({"type":"user","promptId":"p1","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"is_error":true}]}})",
      R"({"type":"user","promptId":"p1","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":[{"type":"image","source":{}}]}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t4","name":""},{"type":"tool_use","id":"","name":"Bash"}]}})",
  });
  EXPECT_EQ(history_json(t),
            "["
            R"({"role":"user","text":"hello","segments":[{"kind":"text","text":"hello"}],"started_at_ms":1704067200000,"ended_at_ms":1704067205250},)"
            R"({"role":"user","text":"more","segments":[{"kind":"text","text":"more"}],"started_at_ms":null,"ended_at_ms":null},)"
            R"({"role":"thinking","text":"hm"},)"
            R"({"role":"assistant","text":"Hello"},)"
            R"({"role":"tool_call","tool_use_id":"t1","name":"Bash","input":{"command":"ls"},"result":"a\nb","is_error":true},)"
            R"({"role":"tool_call","tool_use_id":"t2","name":"Read","input":{},"result":"[{\"type\":\"image\",\"source\":{}}]","is_error":false},)"
            R"({"role":"tool_call","tool_use_id":"t3","name":"Grep","input":null,"result":null,"is_error":false})"
            "]");
}

// As the pinned CLI writes a session: the prompt id only on the user's lines, the answer's
// lines after them without one, and lines of its own bookkeeping in between.
TEST(ClaudeHistory, TurnTimesReachTheLastLineOfTheAnswer) {
  std::string t = join({
      R"({"type":"queue-operation","timestamp":"2024-01-01T00:00:00.000Z"})",
      R"({"type":"user","promptId":"p1","timestamp":"2024-01-01T00:00:00.100Z","message":{"content":"one"}})",
      R"({"type":"attachment","timestamp":"2024-01-01T00:00:00.200Z"})",
      R"({"type":"assistant","timestamp":"2024-01-01T00:00:04.100Z","message":{"content":[{"type":"text","text":"first"}]}})",
      R"({"type":"last-prompt"})",
      // The next message is queued when the user sends it, before its own line is written.
      R"({"type":"queue-operation","operation":"enqueue","timestamp":"2024-01-01T00:00:59.900Z"})",
      R"({"type":"user","promptId":"p2","timestamp":"2024-01-01T00:01:00.000Z","message":{"content":"two"}})",
      R"({"type":"assistant","timestamp":"2024-01-01T00:01:01.000Z","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{}}]}})",
      R"({"type":"user","promptId":"p2","timestamp":"2024-01-01T00:01:02.000Z","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})",
      R"({"type":"assistant","timestamp":"2024-01-01T00:01:09.500Z","message":{"content":[{"type":"text","text":"second"}]}})",
  });
  auto h = parse_claude_history(t, {}, std::nullopt, std::nullopt);
  std::vector<std::pair<std::optional<int64_t>, std::optional<int64_t>>> spans;
  for (const auto& e : h)
    if (auto* u = std::get_if<hist::User>(&e)) spans.emplace_back(u->started_at_ms, u->ended_at_ms);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(*spans[0].second - *spans[0].first, 4000);  // from the prompt to its answer
  EXPECT_EQ(*spans[1].second - *spans[1].first, 9500);  // through the tool call to the answer
}

TEST(ClaudeHistory, SkippedLinesAndBrokenLines) {
  std::string t = join({
      R"({"type":"user","isMeta":true,"message":{"content":"meta"}})",
      R"({"type":"user","isCompactSummary":true,"message":{"content":"summary"}})",
      R"({"type":"user","origin":{"kind":"task-notification"},"message":{"content":"note"}})",
      R"({"type":"user","isVisibleInTranscriptOnly":true,"message":{"content":"x"}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"}]}})",
      R"(this is not json)",
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"bad \xff utf8\"}]}}",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"two"}]}})",
      R"({"type":"system","message":{"content":"ignored"}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"cut sh)",
  });
  EXPECT_EQ(history_json(t),
            R"([{"role":"assistant","text":"one"},{"role":"assistant","text":"two"}])");
  EXPECT_EQ(history_json(join({R"({"type":"user","isMeta":true,"message":{"content":"m"}})"})), "[]");
}

TEST(ClaudeHistory, AskUserQuestionForms) {
  std::string t = join({
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"q1","name":"AskUserQuestion","input":{"questions":[{"question":"A?"},{"question":"B?"}]}}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"q1","content":"Your questions have been answered: \"A?\"=\"yes\" junk"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"q2","name":"AskUserQuestion","input":{"questions":[{"question":"C?"}]}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"q3","name":"AskUserQuestion","input":{"questions":[{"question":"D?"}]}}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"q3","content":"The user wants to clarify these questions. ok"}]}})",
  });
  EXPECT_EQ(history_json(t),
            "["
            R"({"role":"tool_ask","text":"AskUserQuestion\nA? → yes\nB? → "},)"
            R"j({"role":"tool_ask","text":"AskUserQuestion\nC? → (未答)"},)j"
            R"({"role":"tool_ask","text":"AskUserQuestion\nD? → 讨论"})"
            "]");
  // A result that comes before its question (a damaged transcript) shows both forms.
  std::string damaged = join({
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"q9","content":"x"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"q9","name":"AskUserQuestion","input":{"questions":[{"question":"Q?"}]}}]}})",
  });
  EXPECT_EQ(history_json(damaged),
            R"j([{"role":"tool_ask","text":"AskUserQuestion\nQ? → "},{"role":"tool_ask","text":"AskUserQuestion\nQ? → (未答)"}])j");
}

// As Claude Code 2.1.351 writes a question the user's interrupt cut while it waited: its
// refusal as the question's result, then the interrupt's mark. The row reads as a question
// left without an answer, right before the note, which is how the window knows to leave it
// out as the live chat did.
TEST(ClaudeHistory, AQuestionTheInterruptCutIsUnansweredBeforeTheNote) {
  std::string t = join({
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"ASK_USER please"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_fake2","name":"AskUserQuestion","input":{"questions":[{"question":"Which colour?","header":"Colour","multiSelect":false,"options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}]}]}}]}})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file edit, the new_string was NOT written to the file). STOP what you are doing and wait for the user to tell you how to proceed.","is_error":true,"tool_use_id":"toolu_fake2"}]}})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})",
  });
  auto entries = parse_claude_history(t, {}, std::nullopt, std::nullopt);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(std::get<hist::User>(entries[0]).text, "ASK_USER please");
  EXPECT_EQ(entries[1], HistoryEntry(hist::ToolAsk{"AskUserQuestion\nWhich colour? → "}));
  EXPECT_EQ(entries[2], HistoryEntry(hist::SystemNote{"已被你中断"}));
}

TEST(ClaudeHistory, InterruptionsCompactionsAndCommandTags) {
  std::string t = join({
      R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by"}]}})",
      R"({"type":"user","message":{"content":"<local-command-stdout>\u001b[1mCompacted\u001b[22m</local-command-stdout>"}})",
      R"({"type":"user","message":{"content":"<local-command-stdout>Other output here.....</local-command-stdout>"}})",
      R"({"type":"user","message":{"content":"<command-message>review</command-message>\n<command-name>/review</command-name>\n<command-args>src</command-args>"}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"<command-message>review</command-message>\n<command-name>/review</command-name>\n<command-args>src</command-args>"}]}})",
  });
  auto entries = parse_claude_history(t, {"review"}, std::nullopt, std::nullopt);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(std::get<hist::SystemNote>(entries[0]).text, "已被你中断");
  EXPECT_EQ(std::get<hist::User>(entries[1]).text, "[Request interrupted by");
  EXPECT_EQ(std::get<hist::SystemNote>(entries[2]).text, "对话已压缩");
  EXPECT_EQ(std::get<hist::User>(entries[3]).text,
            "<local-command-stdout>Other output here.....</local-command-stdout>");
  const auto& text_cmd = std::get<hist::User>(entries[4]);
  EXPECT_EQ(text_cmd.text, "/review src");
  EXPECT_EQ(text_cmd.segments, (std::vector<Segment>{seg::Cmd{"review"}, seg::Text{"src"}}));
  const auto& block_cmd = std::get<hist::User>(entries[5]);
  EXPECT_EQ(block_cmd.text, "/review src");
  EXPECT_EQ(block_cmd.segments, (std::vector<Segment>{seg::Cmd{"review"}, seg::Text{" src"}}));
  // Without known names the tokenized entry text stays one text segment.
  auto unknown = parse_claude_history(t, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(std::get<hist::User>(unknown[4]).segments, std::vector<Segment>{seg::Text{"/review src"}});
}

TEST(ClaudeHistory, SidecarSegmentsFollowTheSameOrdinalsAsCuts) {
  std::string t = join({
      R"({"type":"user","message":{"content":"no prompt id"}})",
      R"({"type":"user","promptId":"s","isSidechain":true,"message":{"content":"sidechain"}})",
      R"({"type":"user","promptId":"p1","message":{"content":[{"type":"text","text":"first"},{"type":"image","source":{"media_type":"image/png","data":"QQ=="}}]}})",
      R"({"type":"user","promptId":"p2","message":{"content":"second"}})",
      R"({"type":"user","promptId":"p3","message":{"content":"third"}})",
  });
  std::string sidecar = join({
      R"({"v":1,"ordinal":1,"ts_ms":0,"segments":[{"kind":"cmd","name":"old"}]})",
      R"({"v":2,"ordinal":2,"ts_ms":0,"segments":[{"kind":"cmd","name":"v2"}]})",
      R"({"v":1,"ordinal":1,"ts_ms":0,"segments":[{"kind":"cmd","name":"new"}]})",
  });
  auto entries = parse_claude_history(t, {}, sidecar, std::nullopt);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(std::get<hist::User>(entries[0]).segments, std::vector<Segment>{seg::Text{"no prompt id"}});
  EXPECT_EQ(std::get<hist::User>(entries[1]).text, "sidechain");
  // Ordinal 0 is "first" (the sidechain line is no user message for the cut code either).
  EXPECT_EQ(std::get<hist::User>(entries[2]).text, "first[图片]");
  EXPECT_EQ(std::get<hist::User>(entries[2]).segments,
            (std::vector<Segment>{seg::Text{"first"}, seg::Image{"image/png", "QQ=="}}));
  EXPECT_EQ(std::get<hist::User>(entries[3]).text, "second");
  EXPECT_EQ(std::get<hist::User>(entries[3]).segments, std::vector<Segment>{seg::Cmd{"new"}});
  EXPECT_EQ(std::get<hist::User>(entries[4]).segments, std::vector<Segment>{seg::Text{"third"}});

  // The cut code agrees: user message index 1 is the line of "second".
  TempDir tmp;
  fs::path p = tmp.path() / "s.jsonl";
  write_file(p, t);
  EXPECT_EQ(count_user_messages(p), 3u);
  rewind_transcript(p, 1, [] { return int64_t{1}; });
  EXPECT_EQ(testing::read_file(p).find("second"), std::string::npos);
  EXPECT_NE(testing::read_file(p).find("first"), std::string::npos);
}

TEST(ClaudeHistory, SubAgentTranscriptsComeAfterTheMainOnes) {
  TempDir tmp;
  fs::path dir = tmp.path() / "subagents";
  write_file(dir / "agent-1.meta.json", R"({"toolUseId":"t1"})");
  write_file(dir / "agent-1.jsonl",
             join({R"({"type":"user","isMeta":true,"message":{"content":"The coordinator sent a message while you were working: stop now Address this before completing your current task."}})",
                   R"({"type":"user","isMeta":true,"message":{"content":"plain meta"}})",
                   R"({"type":"assistant","message":{"content":[{"type":"text","text":"sub"},{"type":"tool_use","id":"s1","name":"Read","input":{"f":1}},{"type":"tool_use","id":"s2","name":"AskUserQuestion","input":{}}]}})",
                   R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"s1","content":"ok"}]}})"}));
  write_file(dir / "agent-2.meta.json", R"({"name":"no tool use id"})");
  write_file(dir / "agent-2.jsonl", join({R"({"type":"assistant","message":{"content":[{"type":"text","text":"never"}]}})"}));
  std::string main = join({R"({"type":"assistant","message":{"content":[{"type":"text","text":"main"}]}})"});
  EXPECT_EQ(history_json(main, {}, std::nullopt, dir),
            "["
            R"({"role":"assistant","text":"main"},)"
            R"({"role":"sub_agent_prompt_injected","text":"stop now","parentToolUseId":"t1"},)"
            R"({"role":"assistant","text":"sub","parentToolUseId":"t1"},)"
            R"({"role":"tool_call","tool_use_id":"s1","name":"Read","input":{"f":1},"result":"ok","is_error":false,"parentToolUseId":"t1"})"
            "]");
}

TEST(ClaudeHistory, BadInputLoadsWhatItCan) {
  std::string big(10 * 1024 * 1024, 'x');
  std::string t = join({R"({"type":"user","promptId":"p","message":{"content":"before"}})",
                        R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + big + R"("}]}})",
                        "{\"type\":\"user\",\"promptId\":\"q\",\"message\":{\"content\":\"\xc3\x28\"}}",
                        "\x80\x81\x82",
                        R"({"type":"user","promptId":"r","message":{"content":"after"}})"}) +
                  R"({"type":"assistant","message":{"content":[{"type":"text","text":"trunc)";
  auto entries = parse_claude_history(t, {}, std::nullopt, std::nullopt);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(std::get<hist::User>(entries[0]).text, "before");
  EXPECT_EQ(std::get<hist::Assistant>(entries[1]).text.size(), big.size());
  EXPECT_EQ(std::get<hist::User>(entries[2]).text, "after");
}

TEST(TranscriptText, Tokenizer) {
  TempDir tmp;
  fs::path file = tmp.path() / "Notes.TXT";
  write_file(file, "x");
  struct Case {
    std::string name;
    std::string text;
    CommandNames known;
    std::vector<Segment> want;
  };
  std::vector<Case> cases = {
      {"command in the middle", "please /review now", {"review"},
       {seg::Text{"please "}, seg::Cmd{"review"}, seg::Text{"now"}}},
      {"no known names", "please /review now", {}, {seg::Text{"please /review now"}}},
      {"slash not after a space", "a/review", {"review"}, {seg::Text{"a/review"}}},
      {"existing file", "see @" + file.string() + " ok", {},
       {seg::Text{"see "}, seg::File{file.string(), "Notes.TXT", "txt"}, seg::Text{"ok"}}},
      {"missing file", "see @/no/such/file", {}, {seg::Text{"see @/no/such/file"}}},
      {"relative path", "@notes.txt", {}, {seg::Text{"@notes.txt"}}},
      {"namespaced command", "/ns:cmd", {"ns:cmd"}, {seg::Cmd{"ns:cmd"}}},
      {"two colons", "/a:b:c", {"a:b:c"}, {seg::Text{"/a:b:c"}}},
      {"tab does not start a token", "x\t/review", {"review"}, {seg::Text{"x\t/review"}}},
      {"empty", "", {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenize_user_text(c.text, c.known), c.want);
  }
}

TEST(TranscriptText, Timestamps) {
  struct Case {
    std::string text;
    std::optional<int64_t> ms;
  };
  std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-01-01T00:00:00.123456Z", 1704067200123},
      {"2024-01-01T08:00:00+08:00", 1704067200000},
      {"1969-12-31T23:59:59.5Z", -500},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"2024-01-01T00:00:00Zjunk", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_timestamp_ms(c.text), c.ms);
  }
}

TEST(TranscriptText, SmallReaders) {
  EXPECT_EQ(command_text_from_tags("<command-message>x</command-message><command-name>review</command-name>"),
            "/review");
  EXPECT_EQ(command_text_from_tags("<command-name>x</command-name>"), std::nullopt);
  EXPECT_EQ(text_between("a<b>c</b>", "<b>", "</b>"), "c");
  EXPECT_EQ(text_between("a<b>c", "<b>", "</b>"), std::nullopt);
  Json result = Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}});
  EXPECT_EQ(tool_result_text(&result), "a\nb");
  EXPECT_EQ(tool_result_text(nullptr), "");
  Json number = 5;
  EXPECT_EQ(tool_result_text(&number), "5");
  EXPECT_EQ(parse_send_message_tool_input("SendMessage", {{"to", "main"}, {"message", "m"}}),
            std::make_pair(std::string("m"), std::string()));
  EXPECT_EQ(send_message_tool_target("SendMessage", {{"to", "helper"}}), "helper");
  EXPECT_EQ(send_message_tool_target("SendMessage", {{"to", "main"}}), std::nullopt);
  EXPECT_TRUE(is_real_user_message(Json::parse(R"({"type":"user","promptId":"p","message":{"content":"x"}})")));
  EXPECT_FALSE(is_real_user_message(
      Json::parse(R"({"type":"user","promptId":"p","message":{"content":[{"type":"tool_result","tool_use_id":"t"}]}})")));
}

}  // namespace
}  // namespace tw::session
