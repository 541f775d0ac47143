#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "drivers/codex/codex.h"
#include "drivers/codex/history.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "session/test_util.h"

namespace tw::session {
namespace {

using testing::TempDir;
using testing::write_file;

// A rollout record; `ts` is seconds after 2024-01-01T00:00:00Z.
std::string rec(std::string type, Json payload, std::optional<int> ts = std::nullopt) {
  Json r = {{"type", type}, {"payload", std::move(payload)}};
  if (ts) {
    char buf[48];  // room for any two ints, so the compiler sees no truncation
    std::snprintf(buf, sizeof buf, "2024-01-01T00:%02d:%02d.000Z", *ts / 60, *ts % 60);
    r["timestamp"] = buf;
  }
  return r.dump();
}
std::string ev(std::string ptype, Json extra = Json::object(), std::optional<int> ts = std::nullopt) {
  extra["type"] = ptype;
  return rec("event_msg", std::move(extra), ts);
}
std::string item(std::string ptype, Json extra, std::optional<int> ts = std::nullopt) {
  extra["type"] = ptype;
  return rec("response_item", std::move(extra), ts);
}
std::string started(int ts) { return ev("task_started", {}, ts); }
std::string user(std::string text, Json images = Json::array()) {
  return ev("user_message", {{"message", text}, {"images", images}});
}
std::string say(std::string text) { return ev("agent_message", {{"message", text}}); }

constexpr int64_t kBase = 1704067200000;  // 2024-01-01T00:00:00Z

CodexRolloutLines lines_of(std::initializer_list<std::string> ls) {
  std::string text;
  for (const auto& l : ls) text += l + "\n";
  CodexRolloutLines out;
  out.add_file(text);
  return out;
}

std::vector<std::string> texts(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::visit([&](const auto& x) {
      if constexpr (requires { x.text; }) out.push_back(x.text);
      else out.push_back("<" + std::string(x.kRole) + ">");
    }, e);
  }
  return out;
}

TEST(CodexRollout, TurnsAndRollbacks) {
  struct Case {
    std::string name;
    CodexRolloutLines lines;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"records before the first turn are never shown",
                   lines_of({user("early"), say("early"), started(1), user("one")}), {"one"}});
  cases.push_back({"rollback of two keeps the first turn; a later turn is fresh",
                   lines_of({started(1), user("a"), started(2), user("b"), started(3), user("c"),
                             ev("thread_rolled_back", {{"num_turns", 2}}), user("orphan"), started(4), user("d")}),
                   {"a", "d"}});
  cases.push_back({"rollback of more turns than exist removes all",
                   lines_of({started(1), user("a"), started(2), user("b"), started(3), user("c"),
                             ev("thread_rolled_back", {{"num_turns", 5}})}),
                   {}});
  cases.push_back({"a negative count removes nothing",
                   lines_of({started(1), user("a"), ev("thread_rolled_back", {{"num_turns", -1}})}), {"a"}});
  cases.push_back({"invalid lines are skipped",
                   lines_of({started(1), "{not json", say("ok"), "[1,2]"}), {"ok"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(parse_codex_rollout(c.lines)), c.want);
  }
}

TEST(CodexRollout, TurnTimesAndUserSegments) {
  auto entries = parse_codex_rollout(lines_of({
      started(10),
      user("", {"data:image/png;base64,AAAA", {{"url", "data:image/jpeg;base64,BBBB"}}, "http://x/y.png",
                "data:text/plain,abc", 7}),
      ev("agent_reasoning", {{"text", "think"}}, 12),
      say("done"),
      ev("task_complete", {}, 20),
      ev("token_count", {{"info", nullptr}}, 25),
      started(30),
      user("hi"),
      ev("agent_reasoning", {{"text", "last"}}, 31),
  }));
  ASSERT_EQ(entries.size(), 5u);
  auto& u1 = std::get<hist::User>(entries[0]);
  EXPECT_EQ(u1.segments, (std::vector<UserSegmentWire>{seg::Image{"image/png", "AAAA"}, seg::Image{"image/jpeg", "BBBB"}}));
  EXPECT_EQ(u1.started_at_ms, kBase + 10000);
  EXPECT_EQ(u1.ended_at_ms, kBase + 20000);  // task_complete, not the later token_count
  auto& th = std::get<hist::Thinking>(entries[1]);
  EXPECT_EQ(th.started_at_ms, kBase + 12000);
  EXPECT_EQ(th.ended_at_ms, std::nullopt);  // the next record has no timestamp
  auto& u2 = std::get<hist::User>(entries[3]);
  EXPECT_EQ(u2.segments, (std::vector<UserSegmentWire>{seg::Text{"hi"}}));
  EXPECT_EQ(u2.ended_at_ms, kBase + 31000);  // no completion: the turn's last record
  auto& last = std::get<hist::Thinking>(entries[4]);
  EXPECT_EQ(last.ended_at_ms, std::nullopt);

  auto empty = parse_codex_rollout(lines_of({started(1), user("")}));
  EXPECT_EQ(std::get<hist::User>(empty[0]).segments, (std::vector<UserSegmentWire>{seg::Text{""}}));
}

TEST(CodexRollout, FunctionCalls) {
  auto entries = parse_codex_rollout(lines_of({
      started(1),
      item("function_call", {{"call_id", "c1"}, {"name", "shell_command"}, {"arguments", R"({"command":"make"})"}}),
      item("function_call_output", {{"call_id", "c1"}, {"output", "Exit code: 2\nOutput:\nfail"}}),
      item("function_call", {{"call_id", "c2"}, {"name", "wait"}, {"arguments", "{}"}}),
      item("function_call", {{"call_id", "c3"}, {"name", "view"}, {"arguments", "not json"}}),
      item("function_call", {{"call_id", "c4"}, {"name", "mcp"}, {"arguments", "{}"}}),
      item("function_call_output", {{"call_id", "c4"}, {"output", "first"}}),
      item("function_call_output", {{"call_id", "c4"}, {"output", {{{"text", "a"}}, {{"x", 1}}, {{"text", "b"}}}}}),
  }));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], HistoryEntry(hist::ToolCall{"c1", "shell", RawJson{R"({"command":"make"})"},
                                                    "Exit code: 2\nOutput:\nfail", true, std::nullopt}));
  EXPECT_EQ(entries[1], HistoryEntry(hist::ToolCall{"c3", "view", RawJson{R"("not json")"}, std::nullopt, false, std::nullopt}));
  EXPECT_EQ(std::get<hist::ToolCall>(entries[2]).result, "a\nb");  // the later output wins
}

// Codex's shell tool of the pinned CLI: the reloaded card is the live one, a "shell" of the
// command and its folder showing the command's output, failed on a code other than 0 or
// when the command never ran.
TEST(CodexRollout, ExecCommandReadsAsTheLiveShellCard) {
  auto call = [](const char* id, const char* args) {
    return item("function_call", {{"call_id", id}, {"name", "exec_command"}, {"arguments", args}});
  };
  auto output = [](const char* id, const char* text) {
    return item("function_call_output", {{"call_id", id}, {"output", text}});
  };
  auto entries = parse_codex_rollout(lines_of({
      started(1),
      call("c1", R"({"cmd":"echo hi","workdir":"/w","yield_time_ms":10000})"),
      output("c1",
             "Chunk ID: a3b446\nWall time: 0.0001 seconds\nProcess exited with code 0\nOriginal "
             "token count: 3\nOutput:\nhi\n"),
      call("c2", R"({"cmd":"false"})"),
      output("c2",
             "Chunk ID: 0f\nWall time: 0.0100 seconds\nProcess exited with code 1\nOutput:\n"),
      call("c3", R"({"cmd":"cat notes"})"),
      output("c3", "no header here\n"),
      call("c4", R"({"cmd":"echo hi"})"),
      output(
          "c4",
          R"x(exec_command failed: CreateProcess { message: "Rejected(\"rejected by user\")" })x"),
  }));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], HistoryEntry(hist::ToolCall{"c1", "shell",
                                                    RawJson{R"({"command":"echo hi","cwd":"/w"})"},
                                                    "hi\n", false, std::nullopt}));
  EXPECT_EQ(entries[1],
            HistoryEntry(hist::ToolCall{"c2", "shell", RawJson{R"({"command":"false"})"}, "", true,
                                        std::nullopt}));
  EXPECT_EQ(entries[2],
            HistoryEntry(hist::ToolCall{"c3", "shell", RawJson{R"({"command":"cat notes"})"},
                                        "no header here\n", false, std::nullopt}));
  // A command the user denied never ran; its card failed live.
  EXPECT_TRUE(std::get<hist::ToolCall>(entries[3]).is_error);
}

// A turn the rollout never ended (the task's server was stopped with its command running)
// reads in the task's own thread as the stop left it live: the unanswered command
// interrupted and the turn's interruption note; one that left no call open keeps its words
// alone; the turn its server still runs stays open, as does any turn of a thread read from
// elsewhere.
TEST(CodexRollout, UnendedTurnsReadAsInterruptedInTheTasksOwnThread) {
  auto call = [](const char* id) {
    return item(
        "function_call",
        {{"call_id", id}, {"name", "exec_command"}, {"arguments", R"({"cmd":"sleep 313"})"}});
  };
  auto answered =
      item("function_call_output",
           {{"call_id", "c1"}, {"output", "Process exited with code 0\nOutput:\nok\n"}});
  const CodexRolloutLines lines =
      lines_of({started(1), user("one"), call("c1"), answered, call("c2"), started(5), user("two"),
                say("done"), ev("task_complete", {}, 6), started(7), user("quiet"), say("half a"),
                started(8), user("three"), call("c3")});
  auto shape = [](const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (auto* c = std::get_if<hist::ToolCall>(&e))
        out.push_back(c->tool_use_id + " " + c->result.value_or("(running)") +
                      (c->is_error ? " failed" : ""));
      else if (auto* n = std::get_if<hist::SystemNote>(&e))
        out.push_back("note " + n->text);
      else if (auto* u = std::get_if<hist::User>(&e))
        out.push_back("user " + u->text);
    }
    return out;
  };
  const std::vector<std::string> first = {"user one",        "c1 ok\n",  "c2 已被你中断 failed",
                                          "note 已被你中断", "user two", "user quiet"};
  auto with = [&](std::vector<std::string> last) {
    std::vector<std::string> all = first;
    all.insert(all.end(), last.begin(), last.end());
    return all;
  };
  struct Case {
    CodexUnendedTurns unended;
    std::vector<std::string> want;
  };
  for (const auto& c : {
           Case{CodexUnendedTurns::kAsWritten,
                {"user one", "c1 ok\n", "c2 (running)", "user two", "user quiet", "user three",
                 "c3 (running)"}},
           Case{CodexUnendedTurns::kInterrupted,
                with({"user three", "c3 已被你中断 failed", "note 已被你中断"})},
           Case{CodexUnendedTurns::kInterruptedButLast, with({"user three", "c3 (running)"})},
       }) {
    SCOPED_TRACE(static_cast<int>(c.unended));
    EXPECT_EQ(shape(parse_codex_rollout(lines, c.unended)), c.want);
  }
}

// An MCP call reads back as its live card showed it: named by its server and the tool's own
// name (the model's call names the tool as sanitised for the model), with its arguments,
// failed where the call was refused or the server failed it, and ending with the text the
// live mapping gives the app-server's item/completed of the same call (the server's answer
// as the app-server tells it, not the model's output of the call). Rollout lines as Codex
// 0.177.3 wrote them; each case's live item as its app-server sent it.
TEST(CodexRollout, McpCallsReadAsTheirLiveCards) {
  auto call = [](const char* id) {
    return item("function_call", {{"call_id", id},
                                  {"name", "gzip_file_as_resource"},
                                  {"namespace", "mcp__everything"},
                                  {"arguments", R"({"name":"r"})"},
                                  {"status", "completed"}});
  };
  auto ended = [](const char* id, Json end) {
    Json it = {{"type", "McpToolCall"},        {"id", id},
               {"server", "everything"},       {"tool", "gzip-file-as-resource"},
               {"arguments", {{"name", "r"}}}, {"readOnlyHint", false}};
    it.update(end);
    return ev("item_completed", {{"item", it}});
  };
  auto output = [](const char* id, const char* text) {
    return item(
        "function_call_output",
        {{"call_id", id},
         {"output",
          Json::array({{{"type", "input_text"}, {"text", "Wall time: 0.0166 seconds\nOutput:"}},
                       {{"type", "input_text"}, {"text", text}}})}});
  };
  // The item/completed the app-server sent for the same call.
  auto live = [](Json end) {
    Json it = {{"type", "mcpToolCall"},
               {"id", "m"},
               {"server", "everything"},
               {"tool", "gzip-file-as-resource"},
               {"arguments", {{"name", "r"}}},
               {"result", nullptr},
               {"error", nullptr}};
    it.update(end);
    return it;
  };
  const Json text = {{{"type", "text"}, {"text", "Domain not allowed"}}};
  const Json structured = {{"files", {"r.gz"}}};
  const Json meta = {{"trace", "t1"}};
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    Json live_item;  // null: the call never ended
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"denied",
            {call("m"),
             ended("m",
                   {{"status", "failed"}, {"error", {{"message", "user rejected MCP tool call"}}}}),
             output("m", "user rejected MCP tool call")},
            live({{"status", "failed"}, {"error", {{"message", "user rejected MCP tool call"}}}}),
            "everything.gzip-file-as-resource {\"name\":\"r\"} failed"},
           {"failed by the server",
            {call("m"),
             ended("m", {{"status", "failed"}, {"result", {{"content", text}, {"isError", true}}}}),
             output("m", "Domain not allowed")},
            live({{"status", "failed"},
                  {"result",
                   {{"_meta", nullptr}, {"content", text}, {"structuredContent", nullptr}}}}),
            "everything.gzip-file-as-resource {\"name\":\"r\"} failed"},
           {"completed",
            {call("m"),
             ended("m", {{"status", "completed"}, {"result", {{"content", Json::array()}}}}),
             output("m", "ok")},
            live({{"status", "completed"},
                  {"result",
                   {{"_meta", nullptr},
                    {"content", Json::array()},
                    {"structuredContent", nullptr}}}}),
            "everything.gzip-file-as-resource {\"name\":\"r\"} done"},
           {"completed with structured content and meta",
            {call("m"),
             ended("m",
                   {{"status", "completed"},
                    {"result",
                     {{"content", text}, {"structuredContent", structured}, {"_meta", meta}}}}),
             output("m", "Domain not allowed")},
            live({{"status", "completed"},
                  {"result",
                   {{"_meta", meta}, {"content", text}, {"structuredContent", structured}}}}),
            "everything.gzip-file-as-resource {\"name\":\"r\"} done"},
           {"never ended",
            {call("m")},
            nullptr,
            "everything.gzip_file_as_resource {\"name\":\"r\"} (running)"},
       }) {
    SCOPED_TRACE(c.what);
    CodexRolloutLines lines;
    std::string text = started(1) + "\n" + user("go") + "\n";
    for (const auto& l : c.lines) text += l + "\n";
    lines.add_file(text);
    std::vector<std::string> cards;
    std::vector<std::optional<std::string>> results;
    for (const auto& e : parse_codex_rollout(lines)) {
      if (auto* t = std::get_if<hist::ToolCall>(&e)) {
        cards.push_back(t->name + " " + t->input.text +
                        (!t->result    ? " (running)"
                         : t->is_error ? " failed"
                                       : " done"));
        results.push_back(t->result);
      }
    }
    EXPECT_EQ(cards, std::vector<std::string>{c.want});
    if (c.live_item.is_null()) continue;
    auto shown = codex::map_codex_item(c.live_item, false);
    ASSERT_EQ(shown.size(), 1u);
    const auto& end = std::get<ev::ToolResult>(shown[0]);
    EXPECT_EQ(results, std::vector<std::optional<std::string>>{end.content});
    EXPECT_EQ(cards[0].ends_with(" failed"), end.is_error);
  }
}

TEST(CodexRollout, ExecStepsTakeTheirOwnOutputBlocks) {
  std::string script = R"(tools.shell_command({"command":"ls"}); tools.update_plan({}); tools.shell_command({command: "pwd", workdir: "/w"}))";
  auto with_blocks = parse_codex_rollout(lines_of({
      started(1),
      item("custom_tool_call", {{"call_id", "x"}, {"name", "exec"}, {"input", script}, {"status", "completed"}}),
      item("custom_tool_call_output",
           {{"call_id", "x"}, {"output", {{{"text", "script"}}, {{"text", "a.txt"}}, {{"text", "Exit code: 1"}}, {{"text", "/w"}}}}}),
  }));
  ASSERT_EQ(with_blocks.size(), 2u);
  EXPECT_EQ(with_blocks[0], HistoryEntry(hist::ToolCall{"x:e0", "shell", RawJson{R"({"command":"ls","cwd":null})"},
                                                        "a.txt", false, std::nullopt}));
  // Step 2 (after update_plan) reads block 3.
  EXPECT_EQ(with_blocks[1], HistoryEntry(hist::ToolCall{"x:e2", "shell", RawJson{R"({"command":"pwd","cwd":"/w"})"},
                                                        "/w", false, std::nullopt}));

  auto plain = parse_codex_rollout(lines_of({
      started(1),
      item("custom_tool_call", {{"call_id", "x"}, {"name", "exec"}, {"input", script}}),
      item("custom_tool_call_output", {{"call_id", "x"}, {"output", "Script failed: boom"}}),
  }));
  ASSERT_EQ(plain.size(), 2u);
  for (const auto& e : plain) {
    EXPECT_EQ(std::get<hist::ToolCall>(e).result, "Script failed: boom");
    EXPECT_TRUE(std::get<hist::ToolCall>(e).is_error);
  }

  auto no_output = parse_codex_rollout(lines_of({
      started(1),
      item("custom_tool_call", {{"call_id", "x"}, {"name", "exec"}, {"status", "failed"},
                                {"input", "const P = \"*** Add File: n\\n+1\\n\"; tools.apply_patch(P); tools.shell_command({\"command\":\"ls\"})"}}),
  }));
  ASSERT_EQ(no_output.size(), 2u);
  EXPECT_EQ(no_output[0], HistoryEntry(hist::ToolCall{"x:e0:f0:h0", "apply_patch",
                                                      RawJson{R"({"content":"1","file_path":"n","mapped_kind":"write"})"},
                                                      "status: failed", true, std::nullopt}));
  EXPECT_EQ(no_output[1], HistoryEntry(hist::ToolCall{"x:e1", "shell", RawJson{R"({"command":"ls","cwd":null})"},
                                                      std::nullopt, true, std::nullopt}));
}

TEST(CodexRollout, CustomApplyPatchAndOtherTools) {
  auto entries = parse_codex_rollout(lines_of({
      started(1),
      item("custom_tool_call", {{"call_id", "p"}, {"name", "apply_patch"},
                                {"input", "*** Begin Patch\n*** Delete File: a\n*** Delete File: b\n*** End Patch"}}),
      item("custom_tool_call_output", {{"call_id", "p"}, {"output", "Exit code: 1"}}),
      item("custom_tool_call", {{"call_id", "q"}, {"name", "web"}, {"input", "find x"}}),
  }));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], HistoryEntry(hist::ToolCall{"p:f1:h0", "apply_patch", RawJson{R"({"file_path":"b","mapped_kind":"delete"})"},
                                                    "Exit code: 1", true, std::nullopt}));
  EXPECT_EQ(entries[2], HistoryEntry(hist::ToolCall{"q", "web", RawJson{R"("find x")"}, std::nullopt, false, std::nullopt}));
}

TEST(CodexRollout, ShellHooksDecorateCommands) {
  set_codex_shell_hooks({[](std::string_view cmd, Json& in) { in["file_path"] = std::string(cmd.substr(4)); },
                         [](std::string_view, Json& in) { in["mapped_runner"] = "none"; },
                         [](std::string_view, std::string out) { return "[" + out + "]"; }});
  auto entries = parse_codex_rollout(lines_of({
      started(1),
      item("function_call", {{"call_id", "c"}, {"name", "shell"}, {"arguments", R"({"command":"cat a.txt"})"}}),
      item("function_call_output", {{"call_id", "c"}, {"output", "x"}}),
  }));
  set_codex_shell_hooks({});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], HistoryEntry(hist::ToolCall{"c", "shell",
                                                    RawJson{R"({"command":"cat a.txt","file_path":"a.txt","mapped_runner":"none"})"},
                                                    "[x]", false, std::nullopt}));
}

std::string msg(std::string role, Json content, Json extra = Json::object()) {
  extra["role"] = role;
  extra["content"] = std::move(content);
  return item("message", std::move(extra));
}
Json input_text(std::string t) { return {{"type", "input_text"}, {"text", t}}; }
Json output_text(std::string t) { return {{"type", "output_text"}, {"text", t}}; }

// Newer Codex versions keep the conversation as the model's own items only; older ones also
// write it as events. Either way each message shows once.
TEST(CodexRollout, MessageItemsAndEvents) {
  struct Case {
    std::string name;
    CodexRolloutLines lines;
    std::vector<std::string> want;
  };
  Json from_user = {{"internal_chat_message_metadata_passthrough",
                     {{"content_item_metadata", {{{"provenance", {{"type", "user"}}}}}}}}};
  Json from_harness = {{"internal_chat_message_metadata_passthrough",
                        {{"content_item_metadata", {{{"provenance", {{"type", "harness"}}}}}}}}};
  std::vector<Case> cases;
  cases.push_back({"items only",
                   lines_of({started(1), msg("user", {input_text("hi")}),
                             item("reasoning", {{"summary", {{{"type", "summary_text"}, {"text", "hmm"}},
                                                             {{"type", "summary_text"}, {"text", ""}},
                                                             {{"type", "summary_text"}, {"text", "so"}}}}}),
                             msg("assistant", {output_text("Hel"), output_text("lo"), {{"type", "refusal"}}})}),
                   {"hi", "hmm", "so", "Hello"}});
  cases.push_back({"items and events: the events win",
                   lines_of({started(1), msg("user", {input_text("hi")}), user("hi"),
                             item("reasoning", {{"summary", {{{"type", "summary_text"}, {"text", "hmm"}}}}}),
                             ev("agent_reasoning", {{"text", "hmm"}}), msg("assistant", {output_text("yes")}), say("yes")}),
                   {"hi", "hmm", "yes"}});
  cases.push_back({"an event of one kind leaves the other kinds to the items",
                   lines_of({started(1), msg("user", {input_text("hi")}), user("hi"),
                             msg("assistant", {output_text("yes")})}),
                   {"hi", "yes"}});
  cases.push_back({"codex's own context and developer text are not shown",
                   lines_of({started(1), msg("developer", {input_text("<permissions instructions>")}),
                             msg("user", {input_text("<environment_context>\n<cwd>/w</cwd>")}),
                             msg("user", {input_text("  # AGENTS.md instructions for /w\n...")}),
                             msg("user", {input_text("plain words")}, from_harness),
                             msg("user", {input_text("<environment_context> typed by the user")}, from_user),
                             msg("system", {input_text("sys")}), msg("user", {input_text("ask")})}),
                   {"<environment_context> typed by the user", "ask"}});
  cases.push_back({"items before the first turn and odd shapes give nothing",
                   lines_of({msg("user", {input_text("early")}), started(1), msg("user", "not an array"),
                             msg("assistant", {output_text("")}), item("reasoning", {{"summary", nullptr}}),
                             msg("user", {input_text("a"), input_text("b")})}),
                   {"a\nb"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(parse_codex_rollout(c.lines)), c.want);
  }

  auto images = parse_codex_rollout(lines_of({
      started(10),
      msg("user", {{{"type", "input_image"}, {"image_url", "data:image/png;base64,AAAA"}},
                   {{"type", "input_image"}, {"image_url", "http://x/y.png"}}}),
      item("reasoning", {{"summary", {{{"type", "summary_text"}, {"text", "t"}}}}}, 12),
      ev("task_complete", {}, 20),
  }));
  ASSERT_EQ(images.size(), 2u);
  auto& u = std::get<hist::User>(images[0]);
  EXPECT_EQ(u.segments, (std::vector<UserSegmentWire>{seg::Image{"image/png", "AAAA"}}));
  EXPECT_EQ(u.started_at_ms, kBase + 10000);
  EXPECT_EQ(u.ended_at_ms, kBase + 20000);
  auto& th = std::get<hist::Thinking>(images[1]);
  EXPECT_EQ(th.started_at_ms, kBase + 12000);
  EXPECT_EQ(th.ended_at_ms, kBase + 20000);
}

// A rollout the real Codex CLI 0.177.3 wrote through its app-server (three turns: a Chinese
// prompt, a shell call, an image), with the machine's paths replaced.
TEST(CodexRollout, RealCliRollout) {
  CodexRolloutLines lines;
  lines.add_file(testing::read_file(fs::path(TW_SOURCE_DIR) / "src/drivers/codex/testdata/codex_rollout_0.177.3.jsonl"));
  auto entries = parse_codex_rollout(lines);
  std::vector<std::string> roles;
  for (const auto& e : entries) std::visit([&](const auto& x) { roles.emplace_back(x.kRole); }, e);
  EXPECT_EQ(texts(entries), (std::vector<std::string>{"把部署脚本改成 rsync 吧", "Thinking about it.",
                                                      "Hello from the fake model.", "RUN_TOOL please", "<tool_call>",
                                                      "Tool finished.", "IMG look at this picture",
                                                      "Thinking about it.", "Hello from the fake model."}));
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "thinking", "assistant", "user", "tool_call", "assistant", "user",
                                             "thinking", "assistant"}));
  auto& call = std::get<hist::ToolCall>(entries[4]);
  EXPECT_EQ(call.name, "shell");
  EXPECT_EQ(call.input, RawJson{R"({"command":"touch tw-tool-marker && echo tw-tool-ok"})"});
  EXPECT_EQ(call.result, "tw-tool-ok\n");
  EXPECT_FALSE(call.is_error);
  auto& img = std::get<hist::User>(entries[6]);
  ASSERT_EQ(img.segments.size(), 2u);
  EXPECT_EQ(std::get<seg::Image>(img.segments[1]).mime, "image/png");
  EXPECT_EQ(std::get<hist::User>(entries[0]).segments, (std::vector<UserSegmentWire>{seg::Text{"把部署脚本改成 rsync 吧"}}));
}

// A fork the real Codex CLI 0.177.3 made through the first of two turns: its own file
// holds only a pointer to its parent and the count of the parent's records it keeps.
TEST(CodexRollout, AForkReadsThroughItsParent) {
  const fs::path data = fs::path(TW_SOURCE_DIR) / "src/drivers/codex/testdata";
  const std::string parent = "01a28f1d-a0ca-7322-98f9-ad780a6bf5be", child = "01a28f1d-a1e4-7860-aadd-e709cdc3e060";
  TempDir root;
  const fs::path day = root.path() / "sessions" / "2026" / "12" / "19";
  write_file(day / ("rollout-2026-12-19T16-23-30-" + parent + ".jsonl"),
             testing::read_file(data / "codex_fork_parent_0.177.3.jsonl"));
  write_file(day / ("rollout-2026-12-19T16-23-33-" + child + ".jsonl"),
             testing::read_file(data / "codex_fork_child_0.177.3.jsonl"));
  auto history = [&](const std::string& thread) {
    return parse_codex_rollout(read_codex_rollout_files(list_codex_rollout_files_in({root.path() / "sessions"}, thread)));
  };
  auto whole = history(parent);
  auto forked = history(child);
  ASSERT_FALSE(forked.empty());
  std::vector<std::string> users;
  for (auto& e : forked)
    if (auto* u = std::get_if<hist::User>(&e)) users.push_back(u->text);
  EXPECT_EQ(users, std::vector<std::string>{"first question"});
  ASSERT_LT(forked.size(), whole.size());
  EXPECT_EQ(forked, std::vector<HistoryEntry>(whole.begin(), whole.begin() + forked.size()));
  // A fork whose parent is gone reads as what it holds itself.
  fs::remove(day / ("rollout-2026-12-19T16-23-30-" + parent + ".jsonl"));
  EXPECT_TRUE(history(child).empty());
}

// The real Codex CLI 0.177.3 after an edit-and-resend: "thread/revert" starts a new file of
// the same thread that keeps only the records before the reverted turn, and the thread goes
// on there. Recorded with three turns, a revert before the second, two more turns, a revert
// before the second again and one more turn: only the first and the last turn are kept.
TEST(CodexRollout, AnEditAndResendReadsOnlyTheKeptTurns) {
  const fs::path data = fs::path(TW_SOURCE_DIR) / "src/drivers/codex/testdata/revert_0.177.3";
  const std::string thread = "01a2bbc4-fce7-78e1-8968-cad1801fa64d";
  const std::string first = "rollout-2026-12-28T08-29-38-" + thread + ".jsonl";
  const std::string second = "rollout-2026-12-28T08-29-39-" + thread + "_01a2bbc4-ff3f-7e93-b29e-04aeb04f8a21.jsonl";
  const std::string third = "rollout-2026-12-28T08-29-39-" + thread + "_01a2bbc5-007d-7152-bca3-57a8adc269df.jsonl";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> users;
  };
  const Case cases[] = {
      {"before any revert", {first}, {"first question", "second question", "third question"}},
      {"after the first revert", {first, second}, {"first question", "fourth question", "fifth question"}},
      {"after the second revert", {first, second, third}, {"first question", "sixth question"}},
      // The second revert kept a part of the second file; with that file gone, the newest
      // reads as what it holds itself.
      {"the file it continues is gone", {first, third}, {"sixth question"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path day = root.path() / "sessions" / "2026" / "12" / "28";
    for (const auto& f : c.files) write_file(day / f, testing::read_file(data / f));
    auto entries = parse_codex_rollout(read_codex_rollout_files(list_codex_rollout_files_in({root.path() / "sessions"}, thread)));
    std::vector<std::string> users;
    for (auto& e : entries)
      if (auto* u = std::get_if<hist::User>(&e)) users.push_back(u->text);
    EXPECT_EQ(users, c.users);
  }
}

TEST(CodexRollout, TokenUsage) {
  auto usage = [](Json info) { return ev("token_count", {{"info", std::move(info)}}); };
  Json full = {{"last_token_usage", {{"input_tokens", 10}, {"cached_input_tokens", 4}, {"output_tokens", 3}}}};
  EXPECT_EQ(codex_rollout_token_usage(lines_of({usage(full), say("x")})), (Usage{10, 0, 4, 3, std::nullopt}));
  EXPECT_EQ(codex_rollout_token_usage(lines_of({usage(full), usage(nullptr)})), std::nullopt);
  EXPECT_EQ(codex_rollout_token_usage(lines_of({usage({{"last_token_usage", {{"input_tokens", -5}}}})})),
            (Usage{0, 0, 0, 0, std::nullopt}));
  EXPECT_EQ(codex_rollout_token_usage(lines_of({say("x")})), std::nullopt);
}

// A temporary HOME and CODEX_HOME with rollout files under both session folders.
class CodexHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("CODEX_HOME")) old_codex_ = old;
    ::setenv("CODEX_HOME", (dir_.path() / "codex").c_str(), 1);
    set_codex_relay_sessions_dir(dir_.path() / "data" / "codex-relay-home" / "sessions");
  }
  void TearDown() override {
    if (old_codex_) ::setenv("CODEX_HOME", old_codex_->c_str(), 1);
    else ::unsetenv("CODEX_HOME");
    set_codex_relay_sessions_dir({});
  }
  fs::path home_sessions() { return dir_.path() / "codex" / "sessions"; }
  fs::path relay_sessions() { return dir_.path() / "data" / "codex-relay-home" / "sessions"; }

  TempDir dir_;
  testing::ScopedHome home_{dir_.path() / "home"};
  std::optional<std::string> old_codex_;
};

constexpr std::string_view kThread = "0194e1c2-aaaa-7bbb-8ccc-000000000001";

TEST_F(CodexHomeTest, FindsAndReadsAThreadUnderBothFolders) {
  std::string name = "rollout-2024-01-01T00-00-00-" + std::string(kThread) + ".jsonl";
  write_file(relay_sessions() / "2024/01/01" / name, started(5) + "\n" + say("relay") + "\n");
  write_file(home_sessions() / "2024/01/01" / name, started(1) + "\n" + say("home") + "\n");
  write_file(home_sessions() / "2024/01/02" / ("rollout-2024-01-02T00-00-00-" + std::string(kThread) + ".jsonl"),
             say("later") + "\n" + ev("token_count", {{"info", {{"last_token_usage", {{"output_tokens", 9}}}}}}) + "\n");
  write_file(home_sessions() / "2024/01/01" / "rollout-2024-01-01T00-00-00-other.jsonl", started(1) + "\n" + say("other\n"));
  write_file(home_sessions() / "2024/01/01" / (std::string(kThread) + ".json"), started(1));

  auto files = list_codex_rollout_files(kThread);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], home_sessions() / "2024/01/01" / name);  // same name: the Codex home first
  EXPECT_EQ(files[1], relay_sessions() / "2024/01/01" / name);
  EXPECT_EQ(texts(load_codex_rollout_history(kThread)), (std::vector<std::string>{"home", "relay", "later"}));
  EXPECT_EQ(codex_rollout_last_usage(kThread), (Usage{0, 0, 0, 9, std::nullopt}));

  EXPECT_TRUE(list_codex_rollout_files("").empty());
  EXPECT_TRUE(load_codex_rollout_history("").empty());
  EXPECT_TRUE(load_codex_rollout_history("no-such-thread").empty());
  EXPECT_EQ(codex_rollout_last_usage("no-such-thread"), std::nullopt);
}

TEST_F(CodexHomeTest, SessionFoldersFollowCodexHomeThenHome) {
  EXPECT_EQ(codex_sessions_dir(), (std::vector<fs::path>{home_sessions(), relay_sessions()}));
  ::setenv("CODEX_HOME", "   ", 1);
  set_codex_relay_sessions_dir({});
  EXPECT_EQ(codex_sessions_dir(), (std::vector<fs::path>{dir_.path() / "home" / ".codex" / "sessions"}));
}

TEST_F(CodexHomeTest, WalkSkipsLinkedFoldersAndOddNames) {
  write_file(home_sessions() / "a" / "x.jsonl", "");
  write_file(home_sessions() / "a" / ".jsonl", "");
  write_file(home_sessions() / "a" / "y.JSONL", "");
  write_file(home_sessions() / "a" / "z.jsonl.bak", "");
  fs::create_directory_symlink(home_sessions(), home_sessions() / "a" / "loop");
  std::vector<fs::path> out;
  walk_jsonl_files(home_sessions(), out);
  EXPECT_EQ(out, (std::vector<fs::path>{home_sessions() / "a" / "x.jsonl"}));
  out.clear();
  walk_jsonl_files(dir_.path() / "missing", out);
  EXPECT_TRUE(out.empty());
}

// The lines of a file are read again from it when looked at, through a block around the
// last one: every line, in any order and of any length, reads as the same text held whole.
TEST(CodexRollout, FileLinesReadAsTheTextReads) {
  TempDir dir;
  std::mt19937 rng(3);
  std::string text = "  padded  \n\n\r\n";
  for (int i = 0; i < 400; ++i) {
    size_t len = i % 97 == 0 ? (1u << 20) + static_cast<size_t>(rng() % 5000) : rng() % 9000;
    text += std::string(len, static_cast<char>('a' + i % 26)) + (i % 3 ? "\n" : "\r\n");
  }
  write_file(dir.path() / "one.jsonl", text);
  write_file(dir.path() / "two.jsonl", "tail line");
  CodexRolloutLines held, read;
  held.add_file(text);
  held.add_file("tail line");
  ASSERT_TRUE(read.add_file_at(dir.path() / "one.jsonl"));
  ASSERT_TRUE(read.add_file_at(dir.path() / "two.jsonl"));
  EXPECT_FALSE(read.add_file_at(dir.path() / "missing.jsonl"));
  ASSERT_EQ(read.size(), held.size());
  std::vector<size_t> order(read.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (size_t i = order.size(); i-- > 0;) EXPECT_EQ(read[order[i]], held[order[i]]) << "backwards, line " << i;
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i : order) EXPECT_EQ(read[i], held[i]) << "line " << i;
}

TEST(RolloutFiles, CollectsRolloutNamesAtAnyDepth) {
  TempDir dir;
  for (auto name : {"rollout-a.jsonl", "x/y/rollout-b.jsonl", "rollout-c.json", "old-rollout-d.jsonl",
                    "rollout-e.jsonl.bak", "x/notes.jsonl"}) {
    write_file(dir.path() / name, "");
  }
  // A linked rollout (to a file or a folder of them) is not one the CLI wrote here.
  TempDir outside;
  write_file(outside.path() / "rollout-f.jsonl", "");
  fs::create_symlink(outside.path() / "rollout-f.jsonl", dir.path() / "rollout-f.jsonl");
  fs::create_directory_symlink(outside.path(), dir.path() / "linked");
  std::vector<fs::path> out;
  collect_rollout_files(dir.path(), out);
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<fs::path>{dir.path() / "rollout-a.jsonl", dir.path() / "x/y/rollout-b.jsonl"}));
}

}  // namespace
}  // namespace tw::session
