// Pi session files: the branch walk, history from messages and files, the fork, and the
// thinking-level replies.
#include <gtest/gtest.h>

#include "drivers/pi/pi.h"
#include "support/testkit.h"

namespace tw::pi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json entry(const std::string& id, std::optional<std::string> parent, json message = json::object()) {
  json e = {{"type", "message"}, {"id", id}};
  if (parent) e["parentId"] = *parent;
  if (!message.empty()) e["message"] = message;
  return e;
}
json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
json said(const std::string& text) { return {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}; }

std::string lines(const std::vector<json>& v, const std::string& sep = "\n") {
  std::string out;
  for (auto& l : v) out += l.dump() + sep;
  return out;
}

// The history as compact lines, one per entry.
std::vector<std::string> shown(const std::vector<session::HistoryEntry>& h) {
  std::vector<std::string> out;
  for (auto& e : h) out.push_back(session::serialize_history_entry(e));
  return out;
}

TEST(PiBranchWalk, FollowsParentsAndStopsAtRepeats) {
  struct Case {
    const char* name;
    std::vector<json> entries;
    std::vector<size_t> want;
  };
  std::vector<Case> cases = {
      {"linear", {entry("a", std::nullopt), entry("b", "a"), entry("c", "b")}, {0, 1, 2}},
      // The user went back to "a" and went on: the other branch is not shown.
      {"branched", {entry("a", std::nullopt), entry("b", "a"), entry("c", "a"), entry("d", "c")}, {0, 2, 3}},
      {"missing parent", {entry("a", std::nullopt), entry("b", "gone"), entry("c", "b")}, {1, 2}},
      {"own parent", {entry("a", "a"), entry("b", "a")}, {0, 1}},
      {"two-entry cycle", {entry("a", "b"), entry("b", "a")}, {0, 1}},
      {"long cycle", {entry("a", "d"), entry("b", "a"), entry("c", "b"), entry("d", "c")}, {0, 1, 2, 3}},
      {"cycle above the branch", {entry("a", "c"), entry("b", "a"), entry("c", "b"), entry("x", "c")}, {0, 1, 2, 3}},
      // One id twice: the later entry is the one its children reach.
      {"duplicate id", {entry("a", std::nullopt), entry("b", "a"), entry("b", std::nullopt), entry("c", "b")}, {2, 3}},
      {"parent not a text", {entry("a", std::nullopt), json{{"type", "message"}, {"id", "b"}, {"parentId", 1}}}, {1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pi_branch_walk(c.entries, collect_entry_ids(c.entries), c.entries.size() - 1), c.want);
  }
}

TEST(PiMessagesToHistory, RolesAndTheirFields) {
  struct Case {
    const char* name;
    const char* messages;  // a JSON array
    std::vector<std::string> want;
  };
  const char* call = R"({"role":"assistant","content":[{"type":"toolCall","id":"c1","name":"bash","arguments":{"command":"ls"}}]})";
  std::vector<Case> cases = {
      {"user text and blocks",
       R"([{"role":"user","content":"hi"},
           {"role":"user","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}])",
       {R"({"role":"user","text":"hi","segments":[],"started_at_ms":null,"ended_at_ms":null})",
        R"({"role":"user","text":"a\nb","segments":[],"started_at_ms":null,"ended_at_ms":null})"}},
      {"empty user skipped", R"([{"role":"user","content":""}])", {}},
      {"no role or odd role",
       R"([{"content":"x"},{"role":3},{"role":"system","content":"x"}])",
       {}},
      {"empty text dropped, thinking kept",
       R"([{"role":"assistant","content":[{"type":"text","text":""},{"type":"thinking","thinking":"hm"},{"type":"video"},{"kind":"x"}]}])",
       {R"({"role":"thinking","text":"hm"})"}},
      {"call with its result",
       nullptr,
       {R"({"role":"tool_call","tool_use_id":"c1","name":"bash","input":{"command":"ls"},"result":"out","is_error":true})"}},
      {"snake-case forms",
       R"([{"role":"assistant","content":[{"type":"tool_call","toolCallId":"c2","name":"read","input":{"p":1}}]},
           {"role":"tool_result","tool_call_id":"c2","content":"x","is_error":"yes"}])",
       {R"({"role":"tool_call","tool_use_id":"c2","name":"read","input":{"p":1},"result":"x","is_error":false})"}},
      {"result without call", R"([{"role":"toolResult","toolCallId":"zz","content":"x"}])", {}},
      {"question tool shown as its row, not as a call",
       R"([{"role":"assistant","content":[{"type":"toolCall","id":"q","name":"ask_user_question"}]}])",
       {R"({"role":"tool_ask","text":"AskUserQuestion"})"}},
      {"content not a list", R"([{"role":"assistant","content":"plain"}])", {}},
      {"id present but not a text",
       R"([{"role":"assistant","content":[{"type":"toolCall","id":5,"toolCallId":"c3","name":"n"}]}])",
       {R"({"role":"tool_call","tool_use_id":"","name":"n","input":{},"result":null,"is_error":false})"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.messages ? std::string(c.messages)
                                  : "[" + std::string(call) +
                                        R"(,{"role":"toolResult","toolCallId":"c1","content":[{"type":"text","text":"out"}],"isError":true}])";
    EXPECT_EQ(shown(pi_messages_to_history(json::parse(text).get<std::vector<json>>())), c.want);
  }
}

// The bridge's question tool read back as the row the window heads with the live chat's note:
// each question with what the user chose, or marked as sent back to discuss or unanswered,
// at the place of the call, from the result's details or, without them, the text the model
// read.
TEST(PiMessagesToHistory, QuestionsReadAsTheyWereSettled) {
  const json asked =
      json::parse(R"({"role":"assistant","content":[{"type":"text","text":"Let me ask."},
      {"type":"toolCall","id":"t1","name":"tarnwhel_ask_user_question","arguments":{"questions":[
        {"id":"q1","header":"Color","question":"Which color?","options":[{"id":"r","label":"Red"},{"id":"b","label":"Blue"}]},
        {"id":"q2","header":"Size","question":"Which size?","multiple":true,"options":[{"id":"s","label":"S"},{"id":"m","label":"M"}]}]}}]})");
  const std::string answers =
      R"({"answers":[{"questionId":"q1","selectedOptions":[{"id":"r","label":"Red"}]},)"
      R"({"questionId":"q2","selectedOptions":[{"id":"s","label":"S"},{"customText":"XL"}]}]})";
  json kept = json::parse(answers);
  kept["protocol"] = "tarnwheel.pi.ask";
  kept["version"] = 1;
  auto result = [](json content, json details, bool error) {
    json r = {{"role", "toolResult"},
              {"toolCallId", "t1"},
              {"toolName", "tarnwhel_ask_user_question"},
              {"content", {{{"type", "text"}, {"text", content}}}},
              {"isError", error}};
    if (!details.is_null()) r["details"] = details;
    return r;
  };
  struct Case {
    const char* name;
    std::optional<json> result;  // none: the call is still waiting
    const char* row;
  };
  std::vector<Case> cases = {
      {"answered", result(answers, kept, false),
       "AskUserQuestion\nWhich color? → Red\nWhich size? → S, XL"},
      {"answered, details missing", result(answers, nullptr, false),
       "AskUserQuestion\nWhich color? → Red\nWhich size? → S, XL"},
      {"one question skipped",
       result(R"({"answers":[{"questionId":"q2","selectedOptions":[]}]})", nullptr, false),
       "AskUserQuestion\nWhich color? → \nWhich size? → "},
      {"sent back to discuss",
       result("The user wants to discuss or clarify the question before choosing.",
              {{"protocol", "tarnwheel.pi.ask"}, {"version", 1}, {"discuss", true}}, false),
       "AskUserQuestion\nWhich color? → 讨论\nWhich size? → 讨论"},
      {"cancelled", result("User cancelled AskUserQuestion", json::object(), true),
       "AskUserQuestion\nWhich color? → (未答)\nWhich size? → (未答)"},
      {"an answer the bridge could not read",
       result("TarnWhel returned an invalid AskUserQuestion response", json::object(), true),
       "AskUserQuestion\nWhich color? → (未答)\nWhich size? → (未答)"},
      {"still waiting", std::nullopt,
       "AskUserQuestion\nWhich color? → (未答)\nWhich size? → (未答)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> messages = {asked};
    if (c.result) messages.push_back(*c.result);
    messages.push_back(said("Thanks."));
    const std::vector<std::string> want = {R"({"role":"assistant","text":"Let me ask."})",
                                           json{{"role", "tool_ask"}, {"text", c.row}}.dump(),
                                           R"({"role":"assistant","text":"Thanks."})"};
    EXPECT_EQ(shown(pi_messages_to_history(messages)), want);
  }
}

class PiSessionFileTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text) {
    auto p = dir_.path() / name;
    testkit::write_file(p, text);
    return p;
  }
  testkit::TempDir dir_;
};

TEST_F(PiSessionFileTest, HistoryFromFiles) {
  json header = {{"type", "session"}, {"id", "s1"}, {"cwd", "/w"}};
  json call = {{"role", "assistant"}, {"content", {{{"type", "toolCall"}, {"id", "c1"}, {"name", "bash"}, {"arguments", json::object()}}}}};
  json result = {{"role", "toolResult"}, {"toolCallId", "c1"}, {"content", "ok"}};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::string u1 = R"({"role":"user","text":"one","segments":[],"started_at_ms":null,"ended_at_ms":null})";
  const std::string a1 = R"({"role":"assistant","text":"A"})";
  std::vector<Case> cases = {
      {"header only", lines({header}), {}},
      {"CRLF and noise",
       lines({header, entry("1", std::nullopt, user("one"))}, "\r\n") + "not json\n\n\xff\n" +
           lines({entry("2", "1", said("A"))}, "\r\r\n"),
       {u1, a1}},
      {"no header",
       lines({entry("1", std::nullopt, user("one")), entry("2", "1", said("A"))}),
       {u1, a1}},
      {"call in one entry, result in the next",
       lines({entry("1", std::nullopt, call), entry("2", "1", result)}),
       {R"({"role":"tool_call","tool_use_id":"c1","name":"bash","input":{},"result":"ok","is_error":false})"}},
      {"question in one entry, its answer in the next",
       lines({entry("1", std::nullopt,
                    json::parse(R"({"role":"assistant","content":[{"type":"toolCall","id":"q",
                  "name":"tarnwhel_ask_user_question","arguments":{"questions":[{"id":"q1","question":"Which?"}]}}]})")),
              entry("2", "1",
                    json::parse(R"({"role":"toolResult","toolCallId":"q","content":"x","details":
                  {"answers":[{"questionId":"q1","selectedOptions":[{"id":"a","label":"A"}]}]}})"))}),
       {R"({"role":"tool_ask","text":"AskUserQuestion\nWhich? → A"})"}},
      {"notes",
       lines({entry("1", std::nullopt, user("one")),
              {{"type", "custom_message"},
               {"id", "2"},
               {"parentId", "1"},
               {"display", true},
               {"content", "shown"}},
              {{"type", "custom_message"},
               {"id", "3"},
               {"parentId", "2"},
               {"display", false},
               {"content", "hidden"}},
              {{"type", "compaction"}, {"id", "4"}, {"parentId", "3"}},
              {{"type", "model_change"}, {"id", "5"}, {"parentId", "4"}}}),
       {u1, R"({"role":"system_note","text":"shown"})",
        R"({"role":"system_note","text":"对话已压缩"})"}},
      {"branched: only the last branch",
       lines({entry("1", std::nullopt, user("one")), entry("2", "1", said("old")),
              entry("3", "1", said("A"))}),
       {u1, a1}},
      {"an integer beyond 64 bits is still a line",
       lines({entry("1", std::nullopt, user("one"))}) +
           R"({"type":"message","id":"2","parentId":"1","n":123456789012345678901234567890,"message":{"role":"assistant","content":[{"type":"text","text":"A"}]}})"
           "\n",
       {u1, a1}},
      {"cycle ends the walk",
       lines(
           {entry("1", "3", user("one")), entry("2", "1", said("A")), entry("3", "2", said("B"))}),
       {u1, a1, R"({"role":"assistant","text":"B"})"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(load_pi_session_history(write("s.jsonl", c.text))), c.want);
  }
  EXPECT_TRUE(load_pi_session_history(dir_.path() / "missing.jsonl").empty());
  EXPECT_TRUE(load_pi_session_history(dir_.path()).empty());
}

TEST_F(PiSessionFileTest, ForkCutPoints) {
  json header = {{"type", "session"}, {"id", "s1"}, {"version", 3}};
  // Two branches: u0 → a0 → u1 → a1, and u2 continuing from a0.
  std::vector<json> file = {header,
                            entry("u0", std::nullopt, user("zero")),
                            entry("a0", "u0", said("A0")),
                            entry("u1", "a0", user("one")),
                            entry("a1", "u1", said("A1")),
                            entry("u2", "a0", user("two"))};
  auto src = write("a.jsonl", lines(file));
  struct Case {
    uint32_t ordinal;
    std::vector<std::string> ids;
  };
  for (auto c : {Case{0, {"u0"}}, Case{1, {"u0", "a0", "u1"}}, Case{2, {"u0", "a0", "u2"}}}) {
    SCOPED_TRACE(c.ordinal);
    auto out = fork_pi_session_file_at(src, c.ordinal, 42 + c.ordinal);
    EXPECT_EQ(out, dir_.path() / ("a-s1-fork-" + std::to_string(42 + c.ordinal) + ".jsonl"));
    std::string text = testkit::read_file(out);
    EXPECT_NE(text.back(), '\n');
    auto got = parse_pi_session_lines(text);
    ASSERT_EQ(got.size(), c.ids.size() + 1);
    EXPECT_EQ(got[0], (json{{"type", "session"}, {"id", "s1-fork-" + std::to_string(42 + c.ordinal)}, {"version", 3}}));
    for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(got[i + 1]["id"], c.ids[i]);
  }
  EXPECT_EQ(testkit::read_file(src), lines(file));

  struct Bad {
    const char* name;
    std::string text;
    uint32_t ordinal;
    std::string error;
  };
  std::vector<Bad> bad = {
      {"beyond the last", lines(file), 3, "invalid input: Pi 会话用户消息序号 3 越界（共 3 条）"},
      {"header only", lines({header}), 0, "invalid input: Pi 会话用户消息序号 0 越界（共 0 条）"},
      {"header id leaves the folder", lines({json{{"type", "session"}, {"id", "../x"}}, entry("u", std::nullopt, user("u"))}), 0,
       ""},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto p = write("b.jsonl", b.text);
    try {
      fork_pi_session_file_at(p, b.ordinal, 1);
      ADD_FAILURE();
    } catch (const AppError& e) {
      if (!b.error.empty()) {
        EXPECT_EQ(std::string(e.what()), b.error);
      }
    }
    // Nothing was written beside the source.
    size_t files = 0;
    for (auto& f : fs::directory_iterator(dir_.path())) files += f.path().filename().string().starts_with("b-");
    EXPECT_EQ(files, 0u);
  }
  try {
    fork_pi_session_file(dir_.path() / "missing.jsonl", 0);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_TRUE(e.text().starts_with("读取 Pi 会话 " + (dir_.path() / "missing.jsonl").string() + " 失败: ")) << e.text();
  }
}

TEST_F(PiSessionFileTest, ForkWithoutHeaderOrNoise) {
  auto src = write("plain", "junk\r\n" + lines({entry("u0", std::nullopt, user("zero")), entry("a0", "u0", said("x"))}));
  auto out = fork_pi_session_file_at(src, 0, -5);
  EXPECT_EQ(out.filename(), "plain-session-fork-0.jsonl");
  EXPECT_EQ(testkit::read_file(out), R"({"id":"session-fork-0","type":"session"})"
                                     "\n"
                                     R"({"id":"u0","message":{"content":"zero","role":"user"},"type":"message"})");
}

TEST(PiThinkingLevels, Replies) {
  struct Case {
    const char* name;
    json data;
    std::vector<std::string> want;
    std::string error;
  };
  std::vector<Case> cases = {
      {"given order and duplicates", {{"levels", {"high", "off", "high"}}}, {"high", "off", "high"}, ""},
      {"empty", {{"levels", json::array()}}, {}, ""},
      {"missing", json::object(), {}, "invalid input: Pi thinking levels 响应缺少 levels"},
      {"no object", json(), {}, "invalid input: Pi thinking levels 响应缺少 levels"},
      {"not a list", {{"levels", "high"}}, {}, "invalid input: Pi thinking levels 响应无效: invalid type: string \"high\", expected a sequence"},
      {"unknown name", {{"levels", {"low", "turbo"}}}, {}, "invalid input: Pi thinking levels 响应无效: unknown variant `turbo`, expected one of `off`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`"},
      {"null inside", {{"levels", {"low", nullptr}}}, {}, "prefix"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      std::vector<std::string> got;
      for (auto l : parse_pi_thinking_levels(c.data)) got.emplace_back(store::to_wire(l));
      EXPECT_TRUE(c.error.empty());
      EXPECT_EQ(got, c.want);
    } catch (const AppError& e) {
      if (c.error == "prefix") {
        EXPECT_TRUE(std::string(e.what()).starts_with("invalid input: Pi thinking levels 响应无效: ")) << e.what();
      } else {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  EXPECT_EQ(all_pi_thinking_levels().size(), 7u);
}

TEST(PiThinkingLevels, FromTheModelAsPiWorksThemOut) {
  struct Case {
    const char* name;
    json model;
    std::vector<std::string> want;
  } cases[] = {
      {"no model", json(), {"off", "minimal", "low", "medium", "high"}},
      {"no reasoning", {{"id", "m"}}, {"off"}},
      {"reasoning false", {{"reasoning", false}}, {"off"}},
      {"reasoning", {{"reasoning", true}}, {"off", "minimal", "low", "medium", "high"}},
      {"xhigh named", {{"reasoning", true}, {"thinkingLevelMap", {{"xhigh", "max"}}}},
       {"off", "minimal", "low", "medium", "high", "xhigh"}},
      {"levels mapped away", {{"reasoning", true}, {"thinkingLevelMap", {{"minimal", nullptr}, {"xhigh", nullptr}}}},
       {"off", "low", "medium", "high"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (auto l : pi_model_thinking_levels(c.model)) got.emplace_back(store::to_wire(l));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tw::pi
