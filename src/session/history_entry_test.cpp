#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::session {
namespace {

TEST(HistoryEntry, GoldenJsonOfEveryRole) {
  struct Case {
    std::string name;
    HistoryEntry entry;
    std::string json;
  };
  std::vector<Case> cases = {
      {"user without times", hist::User{"hi", {}, {}, {}},
       R"({"role":"user","text":"hi","segments":[],"started_at_ms":null,"ended_at_ms":null})"},
      {"user with segments and times",
       hist::User{"/review src", {seg::Cmd{"review"}, seg::Text{" src"}}, 1000, 2000},
       R"({"role":"user","text":"/review src","segments":[{"kind":"cmd","name":"review"},{"kind":"text","text":" src"}],"started_at_ms":1000,"ended_at_ms":2000})"},
      {"assistant", hist::Assistant{"a", {}}, R"({"role":"assistant","text":"a"})"},
      {"assistant nested", hist::Assistant{"a", "tu"},
       R"({"role":"assistant","text":"a","parentToolUseId":"tu"})"},
      {"tool_call without result",
       hist::ToolCall{"tu", "Bash", RawJson{R"({"command":"ls"})"}, {}, false, {}},
       R"({"role":"tool_call","tool_use_id":"tu","name":"Bash","input":{"command":"ls"},"result":null,"is_error":false})"},
      {"tool_call with result", hist::ToolCall{"tu", "Read", RawJson{}, "x", true, "p"},
       R"({"role":"tool_call","tool_use_id":"tu","name":"Read","input":null,"result":"x","is_error":true,"parentToolUseId":"p"})"},
      {"tool_ask", hist::ToolAsk{"AskUserQuestion\nA? → yes"},
       R"({"role":"tool_ask","text":"AskUserQuestion\nA? → yes"})"},
      {"tool_ask with its answers apart",
       hist::ToolAsk{"A? → x、\"y\"\nB? → ", {{"A?", {"x", "\"y\""}}, {"B?", {}}}},
       R"({"role":"tool_ask","text":"A? → x、\"y\"\nB? → ","answers":[{"question":"A?","answers":["x","\"y\""]},{"question":"B?","answers":[]}]})"},
      {"thinking without times", hist::Thinking{"t", {}, {}, {}},
       R"({"role":"thinking","text":"t"})"},
      {"thinking with times", hist::Thinking{"t", "p", -5, 7},
       R"({"role":"thinking","text":"t","parentToolUseId":"p","started_at_ms":-5,"ended_at_ms":7})"},
      {"system_note", hist::SystemNote{"已被你中断"},
       R"({"role":"system_note","text":"已被你中断"})"},
      {"system_note with level", hist::SystemNote{"Claude 进程意外退出", {}, {}, {}, "error"},
       R"({"role":"system_note","text":"Claude 进程意外退出","level":"error"})"},
      {"context_injection", hist::ContextInjection{"L", "S", {{"a", "b"}, {"c", "d"}}, "T"},
       R"({"role":"context_injection","label":"L","source":"S","items":[{"name":"a","text":"b"},{"name":"c","text":"d"}],"text":"T"})"},
      {"sub_agent_prompt_injected", hist::SubAgentPromptInjected{"go", ""},
       R"({"role":"sub_agent_prompt_injected","text":"go","parentToolUseId":""})"},
      {"user with every segment kind",
       hist::User{"x",
                  {seg::File{"/a/b.txt", "b.txt", "txt"}, seg::Image{"image/png", "AAA="},
                   seg::Audio{"/r.wav", "r.wav", 1500, 42, "hello"},
                   seg::WebElement{"u", "t", "div", "x", "blk"}},
                  {},
                  3},
       R"({"role":"user","text":"x","segments":[{"kind":"file","abs_path":"/a/b.txt","name":"b.txt","ext":"txt"},{"kind":"image","mime":"image/png","data_base64":"AAA="},{"kind":"audio","abs_path":"/r.wav","name":"r.wav","duration_ms":1500,"bytes":42,"transcript":"hello"},{"kind":"web_element","url":"u","title":"t","tag":"div","text":"x","block":"blk"}],"started_at_ms":null,"ended_at_ms":3})"},
  };
  std::set<size_t> roles;
  std::vector<HistoryEntry> all;
  std::string joined = "[";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_history_entry(c.entry), c.json);
    EXPECT_EQ(history_entry_to_value(c.entry), Json::parse(c.json));
    roles.insert(c.entry.index());
    joined += (all.empty() ? "" : ",") + c.json;
    all.push_back(c.entry);
  }
  EXPECT_EQ(roles.size(), std::variant_size_v<HistoryEntry>);
  EXPECT_EQ(serialize_history(all), joined + "]");
  EXPECT_EQ(serialize_history({}), "[]");
  // Written while letting the entries go: the same text, past the give-back point too.
  std::vector<HistoryEntry> kept = all;
  EXPECT_EQ(serialize_history(std::move(kept)), joined + "]");
  std::vector<HistoryEntry> long_one;
  for (int i = 0; i < 3000; ++i) {
    long_one.push_back(all[static_cast<size_t>(i) % all.size()]);
    long_one.push_back(hist::Assistant{std::string(8000, static_cast<char>('a' + i % 26)), std::nullopt});
  }
  const std::string whole = serialize_history(long_one);
  EXPECT_EQ(serialize_history(std::move(long_one)), whole);
}

}  // namespace
}  // namespace tw::session
